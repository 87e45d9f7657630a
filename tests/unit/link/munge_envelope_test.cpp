// What the envelope code decides without asking munged.
#include <gtest/gtest.h>

#include "kt/link/munge.hpp"

namespace {

TEST(EnvelopeWithoutDaemon, BodiesThatAreNoEnvelopePassThroughUntouched) {
  const std::string bodies[] = {
      R"({"error": false, "message": [1, 2]})",
      "",
      "munge:lower-case mark",
      " MUNGE:leading space",
      "MUNG",
      std::string("\0MUNGE:", 7),
      "\xff\xfe binary",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    int asked = 0;
    const auto count = [&](uid_t, gid_t) {
      ++asked;
      return kt::Result<std::string>::ok("");
    };
    const auto plain = kt::unmunge(body, count);
    EXPECT_FALSE(plain.failed);
    EXPECT_EQ(plain.value, body);

    const auto record = kt::unmunge(body, kt::extras, count);
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(record.value.payload, body);
    EXPECT_FALSE(record.value.munged);
    EXPECT_FALSE(record.value.uid.has_value());
    EXPECT_FALSE(record.value.gid.has_value());
    EXPECT_EQ(asked, 0);
  }
}

TEST(EnvelopeWithoutDaemon, AnEmptyPayloadMakesAnEmptyEnvelope) {
  for (const auto& uid : {std::optional<uid_t>(), std::optional<uid_t>(0)}) {
    const auto sealed = kt::munge("", std::nullopt, uid);
    EXPECT_FALSE(sealed.failed) << sealed.error;
    EXPECT_EQ(sealed.value, "");
  }
}

TEST(EnvelopeWithoutDaemon, AChunkSizeOfNothingIsRefused) {
  const auto sealed = kt::munge("data", std::nullopt, std::nullopt, 0);
  EXPECT_TRUE(sealed.failed);
  EXPECT_TRUE(sealed.error.starts_with("Cannot encrypt data: ")) << sealed.error;
}

}  // namespace
