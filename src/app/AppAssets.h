#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The style sheets, scripts and icon compiled into the program. Each is
// served under a name that holds the start of its content's SHA-256
// ("app.1f2e3d4c5b6a7988.css"), worked out from the embedded bytes when first
// asked for, so an address stands for one content only: browsers keep what
// it answers for good, and a program with other assets links other names.

/// An asset as it is sent.
struct ServedAsset {
  std::string_view contentType;
  std::string_view content;
};

/// The address pages link the asset `name` ("app.css") by; `name` must be
/// one of the embedded assets.
std::string assetAddress(std::string_view name);

/// The asset served under `fileName`, the last segment of its address; none
/// for any other name, the asset's plain name included.
std::optional<ServedAsset> servedAsset(std::string_view fileName);

} // namespace kestrova
