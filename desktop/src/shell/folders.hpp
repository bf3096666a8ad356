#pragma once
// The application's folders on Linux, for every face of the shell: configuration
// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>), data
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>), home $HOME. Relative XDG
// values are ignored.

#include <string>

#include "shell/shell.hpp"

namespace kv::shell {

FolderResult xdg_home_dir();
FolderResult xdg_config_dir(const std::string& identifier);
FolderResult xdg_data_dir(const std::string& identifier);

}  // namespace kv::shell
