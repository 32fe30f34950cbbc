// Secrets given as files: Kubernetes and systemd credentials mount each secret as a file of
// its own, so every secret the service reads from its configuration or environment may be
// given as a file path instead (Redis.PasswordFile beside Redis.Password,
// ZEEBE_CLIENT_SECRET_FILE beside ZEEBE_CLIENT_SECRET). The file is read once, at the start.
//
// A secret file must be a regular file (a symbolic link to one, as Kubernetes mounts them, is
// followed) of at most kMaxSecretFileBytes; one trailing line end ("\n" or "\r\n") is not
// part of the secret, anything else is. Errors name the setting and the file, never what the
// file holds:
//   "<file setting>: cannot read <path>: <system error>"    missing, unreadable, a folder
//   "<file setting>: <path> is not a regular file"          a FIFO, a device, ...
//   "<file setting>: <path> is larger than 65536 bytes"
//   "<file setting>: <path> is empty"                       also when it holds a line end only
//   "<value setting> and <file setting> are both set: give the secret one way"
//
// Thread safety: pure functions of the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vandrel {

inline constexpr size_t kMaxSecretFileBytes = 65536;

// The secret held by the file at `path`; `setting` names the file's setting in errors.
Result<std::string> ReadSecretFile(std::string_view setting, const std::string& path);

// The secret of a setting that may be given as a value or as a file: `value` when `file` is
// empty, the file's secret when `value` is empty, empty when both are; both set is an error.
// `value_setting` and `file_setting` name the two settings in errors.
Result<std::string> SecretFromValueOrFile(std::string_view value_setting, const std::string& value,
                                          std::string_view file_setting, const std::string& file);

}  // namespace vandrel
