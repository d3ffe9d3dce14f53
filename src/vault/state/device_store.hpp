#pragma once
// device.json in the device folder: loading (with the one-time move from the
// older one-folder-per-server layout), saving and side copies.
#include <expected>
#include <optional>
#include <string>

#include "vault/records/device_file.hpp"

namespace vault::state {

// The device file; none when this computer is not set up. Takes the vault
// state lock for a moment, so it must be called without it.
std::expected<std::optional<records::DeviceFile>, std::string> load_device_file();
// Its failure is always answered or logged.
[[nodiscard]] std::expected<void, std::string> save_device_file(const records::DeviceFile& file);
// While one lives, save_device_file on this thread leaves device.json as it
// is: a record of another account is opened and filled without touching it.
class HeldDeviceFile {
 public:
  HeldDeviceFile();
  ~HeldDeviceFile();
  HeldDeviceFile(const HeldDeviceFile&) = delete;
  HeldDeviceFile& operator=(const HeldDeviceFile&) = delete;
};
// While one lives, save_device_file on any thread writes only the device file
// of the device id it names; every other record's write leaves device.json as
// it is. Held from writing a new account's file until its record is installed.
class DeviceFileHandover {
 public:
  explicit DeviceFileHandover(std::string device_id);
  ~DeviceFileHandover();
  DeviceFileHandover(const DeviceFileHandover&) = delete;
  DeviceFileHandover& operator=(const DeviceFileHandover&) = delete;
};
// Copies device.json to "device.json.bak-{ms}" beside it.
std::expected<void, std::string> copy_device_file_aside();

}  // namespace vault::state
