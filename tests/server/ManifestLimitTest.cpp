// A manifest far larger than any case needs, in the folder the built server
// lists: it is reported as unavailable without being read.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/JSONValue.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

TEST(ManifestLimitTest, AListingWithAHugeManifestStaysSmall) {
  ScopedTemporaryFolder folder;
  const EvidenceCaseStore store(folder.path());
  const EvidenceCase healthy = store.createCase({.title = "Healthy"});
  const EvidenceCase huge = store.createCase({.title = "Huge"});
  // A sparse file: 256 MiB to read, almost nothing on disk.
  const int manifest = ::open(store.manifestPath(huge.id).c_str(), O_WRONLY);
  ASSERT_GE(manifest, 0);
  ASSERT_EQ(::ftruncate(manifest, 256 << 20), 0);
  ::close(manifest);

  ChildProcess server(KESTROVA_SERVER_EXECUTABLE, {"--cases-directory", folder.path().string()});
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
              R"("params":{"name":"find_cases","arguments":{}}})"
              "\n");
  const std::optional<JSONValue> answer = JSONValue::decode(server.receiveLine());
  ASSERT_TRUE(answer);
  const JSONValue &found = *(*(*answer)["result"])["structuredContent"];
  EXPECT_EQ(found["cases"]->arrayValue()->size(), 1u);
  EXPECT_EQ(*found["unavailable_case_ids"], JSONValue::array({huge.id.lowercased()}));
  // Reading the manifest whole took the server past 256 MiB.
  const long peak = server.peakResidentKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 128 * 1024);
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(server.standardError(), "");
}
