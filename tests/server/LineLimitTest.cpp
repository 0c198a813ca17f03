// Request lines far beyond the limit, sent to the built server: each is
// answered with an error and dropped as it is read, and serving goes on.

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using kestrova::test::ChildProcess;
using kestrova::test::runProcess;

namespace {

/// A request whose parameters are an array of small numbers filling `bytes`:
/// the shape that costs most memory per byte once decoded.
std::string numbersRequest(size_t bytes) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1)";
  line.reserve(bytes);
  while (line.size() + 4 < bytes)
    line += ",1";
  return line + "]}";
}

const std::string refused = R"({"error":{"code":-32600,"message":"Request too large"},)"
                            R"("id":null,"jsonrpc":"2.0"})"
                            "\n";
const std::string pong = R"({"id":2,"jsonrpc":"2.0","result":{}})"
                         "\n";

} // namespace

TEST(LineLimitTest, ALineOverTheLimitIsRefusedWithoutBeingKeptAndServingGoesOn) {
  const std::string huge = numbersRequest(24 * 1000 * 1000);
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  for (std::string_view ending : {"\n", "\r\n"}) {
    SCOPED_TRACE(ending.size());
    ChildProcess server(KESTROVA_SERVER_EXECUTABLE, {});
    server.send(huge + std::string(ending) + ping + std::string(ending));
    EXPECT_EQ(server.receiveLine(), refused);
    EXPECT_EQ(server.receiveLine(), pong);
    // Decoded, this line took about 400 MiB; kept whole, 24 MB more.
    const long peak = server.peakResidentKiB();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024);
    EXPECT_EQ(server.finish(), 0);
    EXPECT_EQ(server.standardError(), "");
  }

  // The last line of the input needs no line feed to be refused.
  auto last = runProcess(KESTROVA_SERVER_EXECUTABLE, {}, ping + "\n" + huge);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.standardOutput, pong + refused);
}

TEST(LineLimitTest, ALineJustUnderTheLimitIsAnswered) {
  const std::string line = numbersRequest(8 * 1024 * 1024 - 1);
  auto result = runProcess(KESTROVA_SERVER_EXECUTABLE, {}, line + "\n");
  EXPECT_EQ(result.standardOutput, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                                   "\n");
}
