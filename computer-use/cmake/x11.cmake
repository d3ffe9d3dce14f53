# The X11 back end: Xlib with XTest, XInput 2, XRandR, Composite, XKB and the screen-saver idle
# time, libxkbcommon's keysym table, libpng, and GTK 3 for the set-up window
# and the control pill; libatspi for the focused element.
pkg_check_modules(CU_X11 REQUIRED IMPORTED_TARGET x11 xtst xi xrandr xfixes xcomposite xdamage xscrnsaver
                  xkbcommon libpng gtk+-3.0 atspi-2)
set(COMPUTER_USE_X11_LIBS PkgConfig::CU_X11)

# Tests that need an X server: each program runs under its own Xvfb and
# openbox, started by tests/x11/run_under_x.sh.
function(computer_use_x11_tests)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/x11)
  add_executable(computer_use_x11_client ${dir}/x11_client.cpp)
  target_link_libraries(computer_use_x11_client PRIVATE PkgConfig::CU_X11)
  vault_warnings(computer_use_x11_client)

  add_executable(computer_use_x11_test ${dir}/x11_platform_test.cpp)
  target_link_libraries(computer_use_x11_test PRIVATE computer_use GTest::gtest GTest::gtest_main)
  target_compile_definitions(computer_use_x11_test PRIVATE
    X11_CLIENT_PATH="$<TARGET_FILE:computer_use_x11_client>"
    HELPER_PATH="$<TARGET_FILE:telvar-computer-use>"
    TEST_PEER_PATH="$<TARGET_FILE:computer_use_test_peer>")
  add_dependencies(computer_use_x11_test computer_use_x11_client telvar-computer-use
                   computer_use_test_peer)
  vault_warnings(computer_use_x11_test)
  add_test(NAME computer_use_x11_test
           COMMAND sh ${dir}/run_under_x.sh $<TARGET_FILE:computer_use_x11_test>)
  set_tests_properties(computer_use_x11_test PROPERTIES TIMEOUT 300 COST 100)  # long: started early

  # Vault windows under compositors that fade them out (xcompmgr, picom).
  add_executable(computer_use_x11_compositor_test ${dir}/x11_compositor_test.cpp)
  target_link_libraries(computer_use_x11_compositor_test PRIVATE computer_use GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(computer_use_x11_compositor_test PRIVATE
    X11_CLIENT_PATH="$<TARGET_FILE:computer_use_x11_client>"
    HELPER_PATH="$<TARGET_FILE:telvar-computer-use>"
    TEST_PEER_PATH="$<TARGET_FILE:computer_use_test_peer>")
  add_dependencies(computer_use_x11_compositor_test computer_use_x11_client telvar-computer-use
                   computer_use_test_peer)
  vault_warnings(computer_use_x11_compositor_test)
  add_test(NAME computer_use_x11_compositor_test
           COMMAND sh ${dir}/run_under_x.sh $<TARGET_FILE:computer_use_x11_compositor_test>)
  # The programs that run a compositing manager (or compose themselves) run
  # one at a time: side by side each slows the other's compositor.
  set_tests_properties(computer_use_x11_compositor_test PROPERTIES TIMEOUT 300 COST 100  # long: started early
                       RESOURCE_LOCK x11_compositing)

  # Shots built from the windows' own images, with no compositing manager,
  # under fading ones, on a display with two screens, and refused on one
  # without the Composite extension.
  add_executable(computer_use_x11_window_images_test ${dir}/x11_window_images_test.cpp)
  target_link_libraries(computer_use_x11_window_images_test PRIVATE computer_use GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(computer_use_x11_window_images_test PRIVATE
    X11_CLIENT_PATH="$<TARGET_FILE:computer_use_x11_client>"
    HELPER_PATH="$<TARGET_FILE:telvar-computer-use>"
    TEST_PEER_PATH="$<TARGET_FILE:computer_use_test_peer>")
  add_dependencies(computer_use_x11_window_images_test computer_use_x11_client telvar-computer-use
                   computer_use_test_peer)
  vault_warnings(computer_use_x11_window_images_test)
  foreach(variant none xcompmgr picom two_screens no_composite)
    set(env "")
    set(filter "-*SecondScreen*:*WithoutComposite*")
    if(variant STREQUAL "xcompmgr")
      set(env "CU_COMPOSITOR=xcompmgr -c -f")
    elseif(variant STREQUAL "picom")
      set(env "CU_COMPOSITOR=picom --backend xrender -f")
    elseif(variant STREQUAL "two_screens")
      set(env "CU_XVFB_SCREENS=-screen 0 1280x800x24 -screen 1 800x600x24")
      set(filter "*SecondScreen*")
    elseif(variant STREQUAL "no_composite")
      set(env "CU_XVFB_SCREENS=-screen 0 1280x800x24 -extension Composite")
      set(filter "*WithoutComposite*")
    endif()
    add_test(NAME computer_use_x11_window_images_${variant}
             COMMAND sh ${dir}/run_under_x.sh $<TARGET_FILE:computer_use_x11_window_images_test>
                     --gtest_filter=${filter})
    set_tests_properties(computer_use_x11_window_images_${variant} PROPERTIES TIMEOUT 400 COST 100
                         ENVIRONMENT "${env}")
    if(variant MATCHES "^(none|xcompmgr|picom)$")
      set_tests_properties(computer_use_x11_window_images_${variant} PROPERTIES RESOURCE_LOCK x11_compositing)
    endif()
  endforeach()

  # The focused element over AT-SPI: its own session bus (the accessibility
  # bus is started from it on demand) around the X server.
  add_executable(computer_use_x11_gtk_entry ${dir}/gtk_entry.cpp)
  target_link_libraries(computer_use_x11_gtk_entry PRIVATE PkgConfig::CU_X11)
  vault_warnings(computer_use_x11_gtk_entry)
  add_executable(computer_use_x11_atspi_test ${dir}/x11_atspi_test.cpp)
  target_link_libraries(computer_use_x11_atspi_test PRIVATE computer_use GTest::gtest GTest::gtest_main)
  target_compile_definitions(computer_use_x11_atspi_test PRIVATE
    GTK_ENTRY_PATH="$<TARGET_FILE:computer_use_x11_gtk_entry>")
  add_dependencies(computer_use_x11_atspi_test computer_use_x11_gtk_entry)
  vault_warnings(computer_use_x11_atspi_test)
  add_test(NAME computer_use_x11_atspi_test
           COMMAND dbus-run-session -- sh ${dir}/run_under_x.sh $<TARGET_FILE:computer_use_x11_atspi_test>)
  set_tests_properties(computer_use_x11_atspi_test PROPERTIES TIMEOUT 300)
endfunction()
