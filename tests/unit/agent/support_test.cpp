// agent.conf, guarded updates, row texts, atomic files, dead-letter scrub.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/config.h"
#include "agent/consumer.h"
#include "agent/files.h"
#include "agent/guarded.h"

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/qm-agent-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path); }
  // The mode is set by chmod after writing, because a file made by the stream gets its mode from
  // the umask. The default of 0600 is what LoadAgentConfig demands, so only the case about modes
  // has to pass another one.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    auto p = (path / name).string();
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// The text includes a comment line and a key with blanks around its equals sign, and both must be
// accepted. SystemReportInterval is not in the file, so its 10 seconds are the default.
TEST(AgentConfig, ReadsItsKeysAndTheSharedOnes) {
  ScratchDir d;
  auto p = d.file("agent.conf",
                  "# the node\nNODE_ID=5f2b8c1e-9a3d-4e6f-8b7a-1c2d3e4f5a6b\nAGENT_TOKEN = qmnode_abc\n"
                  "SERVER_URL=http://127.0.0.1:8080\nDATABASE_URL=postgres://x@127.0.0.1/q\n"
                  "REDIS_HOST=127.0.0.1\nREDIS_PORT=56379\nREDIS_PASSWORD=pw\nJOB_POLL_INTERVAL=2s\n");
  auto c = agent::LoadAgentConfig(p);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->NodeID, "5f2b8c1e-9a3d-4e6f-8b7a-1c2d3e4f5a6b");
  EXPECT_EQ(c->AgentToken, "qmnode_abc");
  EXPECT_EQ(c->Shared.Database.URL, "postgres://x@127.0.0.1/q");
  EXPECT_EQ(c->Shared.Redis.Port, "56379");
  EXPECT_EQ(c->Shared.Redis.Password, "pw");
  EXPECT_EQ(c->PollInterval, std::chrono::seconds(2));
  EXPECT_EQ(c->SystemReportInterval, std::chrono::seconds(10));
}

// The base text has the three required keys, and each case breaks one rule: an open file mode, one
// key left out, or one bad value added. The server address must be plain http on a loopback
// address, so the https case fails although its host is fine.
TEST(AgentConfig, RefusesUnsafeOrIncompleteFiles) {
  ScratchDir d;
  const std::string base = "NODE_ID=n\nAGENT_TOKEN=t\nDATABASE_URL=postgres://x/q\n";
  struct Case {
    std::string content;
    mode_t mode;
    std::string error;
  } cases[] = {
      {base, 0644, "must be 0600"},
      {"AGENT_TOKEN=t\nDATABASE_URL=postgres://x/q\n", 0600, "NODE_ID is required"},
      {"NODE_ID=n\nDATABASE_URL=postgres://x/q\n", 0600, "AGENT_TOKEN is required"},
      {"NODE_ID=n\nAGENT_TOKEN=t\n", 0600, "DATABASE_URL is required"},
      {base + "SERVER_URL=http://10.0.0.1:8080\n", 0600, "not a loopback address"},
      {base + "SERVER_URL=https://127.0.0.1:8080\n", 0600, "not an http:// URL"},
      {base + "JOB_POLL_INTERVAL=soon\n", 0600, "not a positive duration"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, so the content and mode of one can't affect the next.
    auto p = d.file("c" + std::to_string(i++), c.content, c.mode);
    auto r = agent::LoadAgentConfig(p);
    ASSERT_FALSE(r) << c.content;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
  EXPECT_FALSE(agent::LoadAgentConfig((d.path / "missing").string()));
}

// $1 is the id, $2 the list of expected statuses and $3 the new status; the values given to Set
// follow in call order from $4. SetNow writes now() into the SQL and takes no parameter, which
// leaves five in all. If the row has left the expected statuses, the WHERE clause matches nothing
// and the update changes no row.
TEST(AgentGuardedUpdate, GuardsOnIdLivenessAndExpectedStatus) {
  agent::GuardedUpdate u("sites", "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d", true, "config_status");
  u.From({"pending", "generating"}).To("applied").Set("config_error", std::nullopt).Set("config_hash", "abc").SetNow("last_applied_at");
  EXPECT_EQ(u.Sql(),
            "UPDATE sites SET config_status = $3, config_error = $4, config_hash = $5, last_applied_at = now(), "
            "updated_at = now() WHERE id = $1::uuid AND deleted_at IS NULL AND config_status = ANY($2::text[])");
  auto p = u.Params();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_STREQ(p[1].CStr(), "{\"pending\",\"generating\"}");
  EXPECT_TRUE(p[3].IsNull());

  // With false as the third argument the deleted_at condition is left out, and without a fourth
  // the status column is called "status".
  agent::GuardedUpdate step("user_provisioning_step", "id", false);
  step.From({"pending", "running"}).To("completed").Set("output_log", "ok");
  EXPECT_EQ(step.Sql(), "UPDATE user_provisioning_step SET status = $3, output_log = $4, updated_at = now() "
                        "WHERE id = $1::uuid AND status = ANY($2::text[])");

  // No expected status, or a name that is not an identifier, is a programming fault.
  agent::GuardedUpdate none("sites", "id");
  none.To("applied");
  // The missing From is noticed only when the SQL is built, since the calls can be chained in
  // steps. Table and column names are checked as soon as they are given, because they become part
  // of the SQL text while values travel as parameters.
  EXPECT_THROW((void)none.Sql(), std::logic_error);
  EXPECT_THROW(agent::GuardedUpdate("sites; DROP TABLE x", "id"), std::logic_error);
  agent::GuardedUpdate bad("sites", "id");
  EXPECT_THROW(bad.Set("a = 1, b", "x"), std::logic_error);
}

TEST(AgentRowText, ReplacesControlsAndCutsOnACharacter) {
  // The escape byte becomes a blank, while tab and line end are kept.
  EXPECT_EQ(agent::RowText("nginx: [emerg]\x1b[31m bad\ttab\nline"), "nginx: [emerg] [31m bad\ttab\nline");
  // The cut falls inside the two bytes of the accented letter: it goes whole.
  const std::string cut = agent::RowText(std::string(9, 'a') + "\xc3\xa9" + std::string(10, 'b'), 16);
  // The mark " [...]" takes 6 of the 16 bytes, leaving 10 for text. That is nine letters and half
  // of the accented one, so the half is dropped and the result has 15 bytes.
  EXPECT_EQ(cut, "aaaaaaaaa [...]");
  EXPECT_EQ(agent::RowText("short", 17), "short");
}

TEST(AgentFiles, WritesAtomicallyWithModeAndNeverThroughALink) {
  ScratchDir d;
  const std::string p = (d.path / "site.conf").string();
  ASSERT_TRUE(agent::WriteFileAtomic(p, "one", 0644));
  // The second write must replace both the content and the mode of the first.
  ASSERT_TRUE(agent::WriteFileAtomic(p, "two", 0640));
  auto got = agent::ReadFileIfExists(p);
  // The outer value tells whether the read worked, the inner one whether the file exists. A
  // missing file is therefore a success without content, as the check on "absent" below shows.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);  // no temporary left

  // A link planted at the target is replaced, not written through.
  const std::string victim = d.file("victim", "keep");
  const std::string link = (d.path / "link.conf").string();
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(agent::WriteFileAtomic(link, "new", 0644));
  EXPECT_EQ(**agent::ReadFileIfExists(victim), "keep");
  // symlink_status looks at the link itself, whereas a plain status call would follow it and
  // report a regular file in either case.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));

  EXPECT_FALSE(agent::ReadFileIfExists((d.path / "absent").string())->has_value());
  // A missing folder is an error; it is not created on the way.
  EXPECT_FALSE(agent::WriteFileAtomic((d.path / "no-such-dir" / "f").string(), "x", 0600));
}

// Values are hidden by the name of their key, inside nested objects and arrays too, so "bob" under
// "name" stays. A null under a secret key is kept, which still shows that no value was sent. Text
// that isn't JSON has no keys to go by, so the call fails and doesn't hand the text back.
TEST(AgentDeadLetter, ScrubsSecretsAtAnyDepth) {
  auto s = agent::ScrubJobText(
      R"({"type":"database.action.requested","payload":{"password":"p4ss","user":{"new_password":"x","name":"bob"},)"
      R"("list":[{"private_key":"-----BEGIN"}],"token":null}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("p4ss"), std::string::npos);
  EXPECT_EQ(s->find("BEGIN"), std::string::npos);
  // The quotes are part of the search because a bare x could turn up elsewhere in the text.
  EXPECT_EQ(s->find("\"x\""), std::string::npos);
  EXPECT_NE(s->find("\"bob\""), std::string::npos);
  EXPECT_NE(s->find("\"token\":null"), std::string::npos);
  EXPECT_FALSE(agent::ScrubJobText("password=p4ss, not json"));
}

}  // namespace
