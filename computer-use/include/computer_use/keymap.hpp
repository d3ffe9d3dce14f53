#pragma once
// Key names and chords. Key codes are the virtual key codes of the US (ANSI)
// Mac keyboard, flags the event modifier masks below; a back end translates
// both to its own input system.
#include <cstdint>
#include <string_view>

namespace computer_use::keymap {

inline constexpr uint64_t kCommand = 0x100000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kOption = 0x80000;
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kFunction = 0x800000;

struct Chord {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool operator==(const Chord&) const = default;
};

// "cmd+shift", "Cmd Shift": the OR of the known modifier names; others skipped.
uint64_t modifier_flags(std::string_view text);

// "cmd+shift+t", "Return", "cmd++"; throws ActionError with the chord messages.
Chord chord(std::string_view text);

}  // namespace computer_use::keymap
