#pragma once

#include <filesystem>

namespace kestrova {

/// The folder the tools write their scratch files below: the working
/// directory given at start-up when it is (or can be made) a private folder
/// of this user, else the private folder beside it (see
/// privateWorkingDirectory). Fails with a MediaToolError that tells the user
/// what to remove when neither can be used.
std::filesystem::path usableWorkingDirectory(const std::filesystem::path &workingDirectory);

} // namespace kestrova
