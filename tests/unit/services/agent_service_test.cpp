/*
 * Checks agent keys from generation to validation. A key is made, its digest is registered under a
 * node id, and validation then takes the plain key. The steps in the second test build on each
 * other, so their order matters.
 */
#include "services/agent_service.h"

#include <gtest/gtest.h>

#include <regex>

TEST(AgentKey, FormatAndDigest) {
  std::regex form("^[a-z]{6}_[0-9a-f]{64}$");
  std::string a = services::GenerateAgentKey(), b = services::GenerateAgentKey();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  // The published SHA-256 test value for "abc", in lowercase hex.
  EXPECT_EQ(services::DigestKey("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AgentService, ValidatesOnlyTheRegisteredKeyOfTheExactId) {
  services::AgentService agents;
  const std::string id = "7f1c6f3e-2a49-4c55-9a43-0d1f1c1e9b10";
  const std::string key = services::GenerateAgentKey();
  agents.RegisterNode(id, services::DigestKey(key));
  struct Case {
    std::string id, key;
    bool ok;
  } cases[] = {
      {id, key, true},
      {id, services::DigestKey(key), false},  // the stored form is not a key
      {"7F1C6F3E-2A49-4C55-9A43-0D1F1C1E9B10", key, false},
      {id, key + "x", false},
      {id, "", false},
      {"", key, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agents.ValidateAgent(c.id, c.key), c.ok) << c.id << " " << c.key;

  const std::string second = services::GenerateAgentKey();
  // Registering the same id again replaces the digest, so the first key stops working at once.
  agents.RegisterNode(id, services::DigestKey(second));
  EXPECT_FALSE(agents.ValidateAgent(id, key));
  EXPECT_TRUE(agents.ValidateAgent(id, second));
  agents.RevokeNode(id);
  EXPECT_FALSE(agents.ValidateAgent(id, second));
  // A malformed stored digest never validates.
  agents.RegisterNode(id, "short");
  EXPECT_FALSE(agents.ValidateAgent(id, "short"));
}
