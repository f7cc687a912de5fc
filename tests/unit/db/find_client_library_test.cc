/*
 * Checks that FindClientLibrary builds the client library path from the DefaultInstance folder
 * under the Firebird instances key. The table test expects the copy in the folder's bin subfolder
 * first, then the copy in the folder itself, and the bare file name when neither file exists or
 * the key is absent. The second test reads the same key from a settings-store file named by
 * NUVSEC_REGISTRY and falls back when that file is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/registry_tree.h"
#include "db/db_utils.h"
#include "support/process.h"

namespace nuvsec {
namespace {

TEST(FindClientLibrary, PrefersBinThenTheFolderThenTheBareName) {
  struct Row {
    const char* name;
    bool key;
    bool in_bin;
    bool in_dir;
    const char* expected;  // relative to the folder, or the bare name
  } rows[] = {
      {"both present", true, true, true, "bin/libfbclient.so.2"},
      {"only in the folder", true, false, true, "libfbclient.so.2"},
      {"neither", true, false, false, nullptr},
      {"no key", false, true, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // The trailing slash matters because the stored value and the expected paths are both built by
    // plain concatenation onto this string.
    const std::string folder = dir.path() + "/";
    // The bin folder exists in every row, so only the presence of each file decides the result.
    std::filesystem::create_directories(folder + "bin");
    if (row.in_bin) test::WriteFile(folder + "bin/libfbclient.so.2", "x");
    if (row.in_dir) test::WriteFile(folder + "libfbclient.so.2", "x");
    RegistryTree tree;
    if (row.key) {
      tree.CreateKey(kFirebirdInstancesKey)
          .SetValue("DefaultInstance", RegistryValue::String(folder));
    }
    // A null expected stands for the bare-name fallback. For example, the "no key" row expects
    // "libfbclient.so.2" even though both files exist, because no folder is known.
    const std::string expected =
        row.expected != nullptr ? folder + row.expected : std::string("libfbclient.so.2");
    EXPECT_EQ(FindClientLibrary(tree), expected);
  }
}

TEST(FindClientLibrary, ReadsTheSettingsStore) {
  test::TempDir dir;
  test::WriteFile(dir.File("libfbclient.so.2"), "x");
  const std::string store = dir.File("registry.reg");
  test::WriteFile(store,
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Firebird Project\\Firebird Server\\Instances]\n"
                  "\"DefaultInstance\"=\"" + dir.path() + "/\"\n");
  ::setenv("NUVSEC_REGISTRY", store.c_str(), 1);
  EXPECT_EQ(FindClientLibrary(), dir.File("libfbclient.so.2"));
  ::setenv("NUVSEC_REGISTRY", dir.File("missing.reg").c_str(), 1);
  EXPECT_EQ(FindClientLibrary(), "libfbclient.so.2");
  ::unsetenv("NUVSEC_REGISTRY");
}

}  // namespace
}  // namespace nuvsec
