/*
 * Gives each embedded asset a content-addressed file name by putting the first 16 hex digits of
 * its SHA-256 before the extension. assetAddress turns an asset name into a route address, and
 * servedAsset maps such a file name back to its content. Both scan one table that is built on
 * first use.
 */
#include "app/AppAssets.h"

#include "app/AppRoutes.h"
#include "app/EmbeddedAssets.h"
#include "kit/support/Sha256.h"

#include <stdexcept>
#include <vector>

namespace kestrova {

namespace {

/// How many hex digits of the digest a name holds: 64 bits tell apart any
/// two versions an installation will ever serve.
constexpr std::size_t digestDigits = 16;

struct NamedAsset {
  std::string_view name;
  std::string fileName;
  ServedAsset served;
};

const std::vector<NamedAsset> &namedAssets() {
  // Built once on first use by a function-local static; for example, "app.js" becomes
  // "app.<digest>.js".
  static const std::vector<NamedAsset> assets = [] {
    std::vector<NamedAsset> made;
    for (const EmbeddedAsset &asset : embeddedAssets) {
      Sha256 hasher;
      hasher.update(asset.content.data(), asset.content.size());
      std::string digest = Sha256::hex(hasher.finish()).substr(0, digestDigits);
      // rfind splits at the last dot only, so "a.min.js" becomes "a.min.<digest>.js"; a name
      // without a dot gets ".<digest>" appended.
      std::size_t dot = asset.name.rfind('.');
      std::string fileName = dot == std::string_view::npos
                                 ? std::string(asset.name) + "." + digest
                                 : std::string(asset.name.substr(0, dot)) + "." + digest +
                                       std::string(asset.name.substr(dot));
      made.push_back({asset.name, std::move(fileName), {asset.contentType, asset.content}});
    }
    return made;
  }();
  return assets;
}

} // namespace

std::string assetAddress(std::string_view name) {
  for (const NamedAsset &asset : namedAssets())
    if (asset.name == name)
      return address<RouteName::asset>(asset.fileName);
  // Asking for a name that is not embedded is a logic error, not a missing file.
  throw std::logic_error("no asset is embedded as " + std::string(name));
}

std::optional<ServedAsset> servedAsset(std::string_view fileName) {
  for (const NamedAsset &asset : namedAssets())
    if (asset.fileName == fileName)
      return asset.served;
  // An unknown file name, such as one with an old digest, yields no asset.
  return std::nullopt;
}

} // namespace kestrova
