/*
 * Holds the fixed texts an agent reads back, as compile-time string views. Texts with {} are fmt
 * patterns: the action code passes them through fmt::runtime with the action name, so the number
 * of placeholders must match the arguments at the call. The others are thrown or returned
 * unchanged.
 */
#pragma once
// Refusal texts shared by the core and the back ends.
#include <string_view>

namespace computer_use::messages {

// Used when the person's level is off, both at the first gate and when the level falls to off
// during a run.
inline constexpr std::string_view kSwitchedOff =
    "Computer use is switched off on this Mac. The person at the Mac turns it on from the "
    "Telvar menu bar icon, Computer use.";
// {action}
inline constexpr std::string_view kSeeOnly =
    "This Mac is set to \"See the screen\" only, so {} is refused. The person at the Mac can "
    "change it in the Telvar menu, Computer use.";
// {action}
inline constexpr std::string_view kChatSeeOnly =
    "{} needs control, and this chat is only allowed to see the screen.";
// Refuses a control-level action before the in-use test and the busy lock.
inline constexpr std::string_view kAccessibility =
    "macOS Accessibility is not allowed for Telvar Computer Use on this Mac yet, so it cannot "
    "click or type. The person at the Mac allows it in System Settings, Privacy & Security, "
    "Accessibility. If Telvar Computer Use is already switched on there, remove it with the "
    "minus button and add it again: macOS ties the permission to one build, and a rebuilt "
    "helper does not match it.";
// Thrown before an action starts; typing or key presses already under way answer a "paused" field
// instead.
inline constexpr std::string_view kInUse =
    "paused: the person is using this Mac right now. Wait a few seconds, take a new "
    "screenshot, and try again.";
// The reply when another control-level action holds the lock; the second request is not queued.
inline constexpr std::string_view kBusy =
    "busy: another action is still running on this Mac. Wait for its reply, then try again.";
inline constexpr std::string_view kScreenRecording =
    "macOS Screen Recording is not allowed for Telvar Computer Use on this Mac yet. The "
    "person at the Mac allows it in System Settings, Privacy & Security, Screen & System "
    "Audio Recording, then presses Restart helper in the Telvar Computer Use window. If "
    "Telvar Computer Use is already switched on there, remove it with the minus button and "
    "add it again: macOS ties the permission to one build, and a rebuilt helper does not "
    "match it.";
// {action}: input that would reach the vault app.
inline constexpr std::string_view kVaultInput =
    "{} is refused: it would reach Telvar Vault, which computer use never controls.";
// {id}
inline constexpr std::string_view kNoWindow =
    "there is no window {} any more; run list_windows again";
// {id}, as in kNoWindow.
inline constexpr std::string_view kHiddenWindow =
    "window {} belongs to Telvar Vault or Telvar Computer Use, which computer use never shows "
    "or controls";
inline constexpr std::string_view kNoDisplays = "this Mac reports no display";
inline constexpr std::string_view kNeedsCoordinate = "this action needs coordinate [x, y]";
// A "note" beside a finished screenshot, not a refusal.
inline constexpr std::string_view kNoteNeedsControl =
    "The pointer was not parked: moving it needs control.";
inline constexpr std::string_view kNoteWithheld =
    "Parts of this image are withheld (black): a window there may still hold an image of "
    "Telvar Vault. Do not act on what they seem to show; take another screenshot later.";
// The same kind of note, for when in_use() holds the pointer back.
inline constexpr std::string_view kNoteInUse =
    "The pointer was not parked: the person is using the Mac.";

}  // namespace computer_use::messages
