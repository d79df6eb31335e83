// The main of the integration test programs. CTest gives each program a
// database of its own (QM_TEST_DATABASE_NAME, created from the migrated
// template by testdb.sh before the program's first test and dropped after
// its last); here the database URL is pointed at it before any test reads
// it, so every test of the program, whichever way it reads the URL, works
// in that database and programs can run side by side.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The connection string with its database replaced: the path of a URL, or
// a later "dbname" keyword, which libpq lets win over an earlier one.
std::string withDatabase(const std::string& conninfo, const std::string& name) {
  auto scheme = conninfo.find("://");
  if (scheme == std::string::npos) return conninfo + " dbname=" + name;
  auto path = conninfo.find_first_of("/?", scheme + 3);
  if (path == std::string::npos) return conninfo + "/" + name;
  if (conninfo[path] == '?') return conninfo.substr(0, path) + "/" + name + conninfo.substr(path);
  auto query = conninfo.find('?', path);
  return conninfo.substr(0, path + 1) + name + (query == std::string::npos ? "" : conninfo.substr(query));
}

void useProgramDatabase() {
  const char* url = std::getenv("QM_TEST_DATABASE_URL");
  const char* name = std::getenv("QM_TEST_DATABASE_NAME");
  const char* tpl = std::getenv("QM_TEST_TEMPLATE_DATABASE");
  // Without a template there is no per-program copy: use the URL as given.
  if (url == nullptr || *url == '\0' || name == nullptr || *name == '\0' || tpl == nullptr || *tpl == '\0')
    return;
  ::setenv("QM_TEST_DATABASE_URL", withDatabase(url, name).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  useProgramDatabase();
  return RUN_ALL_TESTS();
}
