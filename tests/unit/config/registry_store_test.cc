/*
 * Tests TRegistryStore, which keeps a RegistryTree in a text file in registry export syntax,
 * together with TRegistry cursors that open keys in a tree and read and write typed values. Update
 * reads and parses the file, runs the callback on the tree, and writes the result back while a
 * lock file beside the store is held. A failing parse, a throwing callback or an unchanged tree
 * leaves the file as it was. A path with a leading backslash starts from the root, and any other
 * path is relative to the open key. Key and value names match without regard to case but keep the
 * case they were first given.
 */
#include "config/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/expect_throw.h"
#include "support/process.h"

namespace nuvsec {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The settings path used by the hand-written-file and missing-file tests. It has no leading
// backslash, so it resolves from wherever the cursor stands, which is the root for a new cursor.
constexpr const char* kSettingsKey = "Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV";

TEST(RegistryStoreTest, EveryKindAndAwkwardTextRoundTrips) {
  struct Row {
    const char* name;
    RegistryValue value;
  };
  std::string all_bytes;
  // Holds every byte except zero, which the "nul and control bytes" row covers.
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  // The rows cover each value kind, plus text with quotes, backslashes, line breaks, NUL,
  // non-ASCII letters and text shaped like file syntax, so the writer's escaping must carry each
  // of them through the file unchanged.
  const std::vector<Row> rows = {
      {"plain", RegistryValue::String("Tidewell")},
      {"empty", RegistryValue::String("")},
      {"quotes and backslashes", RegistryValue::String("C:\\dir\\\"x\" \\\\ \\")},
      {"line breaks", RegistryValue::String("one\ntwo\r\nthree\t\n")},
      {"nul and control bytes", RegistryValue::String(std::string("a\0b\x01\x7f", 5))},
      {"every byte", RegistryValue::String(all_bytes)},
      {"estonian", RegistryValue::String("Õpilased ÜÄÖ šž")},
      {"looks like syntax", RegistryValue::String("\"]=dword:1\n[HKEY_LOCAL_MACHINE\\X]")},
      {"expand", RegistryValue::ExpandString("/opt/nuvsec dir/NuvSecMessages.dll")},
      {"dword zero", RegistryValue::Dword(0)},
      {"dword max", RegistryValue::Dword(0xffffffffu)},
      {"dword port", RegistryValue::Dword(4702)},
      {"multi", RegistryValue::MultiString({"NuvSyncTav", "Other"})},
      {"multi empty list", RegistryValue::MultiString({})},
      {"multi awkward", RegistryValue::MultiString({"a,\"b\"", "", "c\nd", "\\"})},
  };
  TempDir dir;
  // The file does not exist yet, and the first Update creates it.
  TRegistryStore store(dir.File("registry.reg"));
  store.Update([&](RegistryTree& tree) {
    TRegistry reg(tree);
    ASSERT_TRUE(reg.OpenKey("\\Round\\Trip", true));
    for (const Row& row : rows) reg.WriteValue(row.name, row.value);
    // A name that needs escaping as well, and the default value.
    reg.WriteString("Na\"me\\with\nbreak", "x");
    // The empty name stands for the key's default value.
    reg.WriteString("", "default");
  });

  RegistryTree tree = store.Read();
  // std::as_const selects the constructor for a const tree, which gives a cursor that can only
  // read.
  TRegistry reg(std::as_const(tree));
  ASSERT_TRUE(reg.OpenKey("Round\\Trip", false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RegistryValue* read = reg.ReadValue(row.name);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, row.value);
  }
  EXPECT_EQ(reg.ReadString("Na\"me\\with\nbreak"), "x");
  EXPECT_EQ(reg.ReadString(""), "default");
  // The text form is stable: serialising what was read gives the same file.
  EXPECT_EQ(tree.Serialize(), ReadFile(store.path()));
}

TEST(RegistryStoreTest, FileUsesTheExportSyntax) {
  TempDir dir;
  TRegistryStore store(dir.File("registry.reg"));
  store.Update([](RegistryTree& tree) {
    TRegistry reg(tree);
    ASSERT_TRUE(reg.OpenKey("Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Server", true));
    reg.WriteInteger("Port", 4702);
    reg.WriteString("Password", "Tidewell");
    reg.WriteExpandString("DisplayNameFile", "/opt/nuvsec/NuvSecMessages.dll");
    reg.WriteValue("Sources", RegistryValue::MultiString({"NuvSyncTav", "Other"}));
    reg.WriteInteger("Minus", -1);
  });
  // Each ancestor key gets its own header even when it holds no values, and a blank line separates
  // sections. A dword is written as eight lower-case hex digits, so 4702 = 0x125e becomes
  // 0000125e. WriteInteger(-1) stores the bits ffffffff.
  EXPECT_EQ(ReadFile(store.path()),
            "[HKEY_LOCAL_MACHINE\\Software]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Nuvsec]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Server]\n"
            "\"Port\"=dword:0000125e\n"
            "\"Password\"=\"Tidewell\"\n"
            "\"DisplayNameFile\"=expand:\"/opt/nuvsec/NuvSecMessages.dll\"\n"
            "\"Sources\"=multi:\"NuvSyncTav\",\"Other\"\n"
            "\"Minus\"=dword:ffffffff\n");
  const RegistryTree read = store.Read();
  TRegistry reg(read);
  ASSERT_TRUE(reg.OpenKey("Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Server", false));
  // ReadInteger turns ffffffff back into -1, so negative integers survive the unsigned dword.
  EXPECT_EQ(reg.ReadInteger("Minus"), -1);
}

TEST(RegistryStoreTest, HandWrittenFileIsRead) {
  TempDir dir;
  // BOM, CRLF, comments, blank lines, spaces, short dword, section repeated, root in other case.
  WriteFile(dir.File("r.reg"),
            "\xEF\xBB\xBF; settings\r\n"
            "[hkey_local_machine\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Andmebaas]\r\n"
            "  \"Pordinumber\"=dword:bea  \r\n"
            "\r\n"
            "# more\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NUVSEC\\Rizorizuduvi\\Clients\\TAV\\Andmebaas]\n"
            "\"Serveri aadress\"=\"db.local\"\n"
            "[HKEY_LOCAL_MACHINE\\Empty]\n");
  // "dword:bea" shows that fewer than eight digits are accepted: 0xbea = 11*256 + 14*16 + 10 =
  // 3050. The second header differs from the first only in case, so it adds to the same key
  // instead of making another.
  RegistryTree tree = TRegistryStore(dir.File("r.reg")).Read();
  TRegistry reg(std::as_const(tree));
  ASSERT_TRUE(reg.OpenKey(std::string(kSettingsKey) + "\\Andmebaas", false));
  EXPECT_EQ(reg.ReadInteger("Pordinumber"), 3050);
  EXPECT_EQ(reg.ReadString("Serveri aadress"), "db.local");
  // The case of the first header is kept.
  EXPECT_EQ(reg.CurrentPath(), "Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Andmebaas");
  // A header with no values under it still creates the key.
  EXPECT_TRUE(reg.KeyExists("\\Empty"));
}

TEST(RegistryStoreTest, KeysAndValuesMatchWithoutRegardToCaseAndKeepTheirCase) {
  RegistryTree tree;
  TRegistry reg(tree);
  // The names include non-ASCII letters, and the lookups below expect Ü and ü to match as well.
  ASSERT_TRUE(reg.OpenKey("Software\\Nuvsec\\Üldine", true));
  reg.WriteString("Tuumteenuse Aadress", "1");
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\nuvsec\\ÜLDINE", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Nuvsec\\Üldine");
  EXPECT_EQ(reg.ReadString("tuumteenuse aadress"), "1");
  // A write under a name that differs only in case replaces the data but keeps the stored name, so
  // only one value remains.
  reg.WriteString("TUUMTEENUSE AADRESS", "2");
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Tuumteenuse Aadress"});
  EXPECT_EQ(reg.ReadString("Tuumteenuse Aadress"), "2");
  EXPECT_TRUE(reg.OpenKey("\\software", false));
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Nuvsec"});
  // Opening with create in another case does not add a second key.
  EXPECT_TRUE(reg.OpenKey("NUVSEC\\üldine", true));
  ASSERT_TRUE(reg.OpenKey("\\Software\\Nuvsec", false));
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Üldine"});
}

TEST(RegistryStoreTest, OpenWithoutCreateAndReadOnlyCursors) {
  RegistryTree tree;
  TRegistry reg(tree);
  // Without create, a missing path fails and makes no partial keys, so not even A is added.
  EXPECT_FALSE(reg.OpenKey("A\\B", false));
  EXPECT_FALSE(reg.KeyExists("A"));
  ASSERT_TRUE(reg.OpenKey("A\\B", true));
  EXPECT_TRUE(reg.OpenKey("C", true));  // relative to A\B
  EXPECT_EQ(reg.CurrentPath(), "A\\B\\C");
  // A name containing a line break is refused, and the cursor stays on the key it had open.
  EXPECT_FALSE(reg.OpenKey("Bad\nName", true));
  EXPECT_EQ(reg.CurrentPath(), "A\\B\\C");

  // OpenKeyReadOnly on a mutable tree gives a cursor that rejects every write.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\A\\B"));
  EXPECT_THROW(reg.WriteString("X", "y"), ERegistryException);
  // Write failures name the value as "Failed to set data for '<name>'".
  EXPECT_THROW_MSG(reg.WriteInteger("Port", 1), ERegistryException,
                   "Failed to set data for 'Port'");

  const RegistryTree& frozen = tree;
  TRegistry reader(frozen);
  ASSERT_TRUE(reader.OpenKey("A", true));  // exists, so it opens, but only for reading
  // A cursor on a const tree can open existing keys but cannot create new ones.
  EXPECT_FALSE(reader.OpenKey("New", true));
  EXPECT_THROW(reader.WriteString("X", "y"), ERegistryException);
}

TEST(RegistryStoreTest, WrongKindRaisesTheRegistryErrorNamingTheValue) {
  RegistryTree tree;
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("Pordinumber", "3050");
  reg.WriteInteger("Parool", 5);
  reg.WriteValue("List", RegistryValue::MultiString({"a"}));
  reg.WriteExpandString("Path", "/x");
  struct Row {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  // A kind mismatch reports "Invalid data type" with the name exactly as the caller passed it, as
  // the lower-case "pordinumber" shows. A missing value given to ReadInteger reports "Failed to
  // get data" instead.
  const std::vector<Row> rows = {
      {"text as integer", [&] { reg.ReadInteger("Pordinumber"); }, "Invalid data type for 'Pordinumber'"},
      {"text as bool", [&] { reg.ReadBool("pordinumber"); }, "Invalid data type for 'pordinumber'"},
      {"number as text", [&] { reg.ReadString("Parool"); }, "Invalid data type for 'Parool'"},
      {"list as text", [&] { reg.ReadString("List"); }, "Invalid data type for 'List'"},
      {"missing integer", [&] { reg.ReadInteger("Nothing"); }, "Failed to get data for 'Nothing'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW_MSG(row.read(), ERegistryException, row.message);
  }
  EXPECT_EQ(reg.ReadString("Path"), "/x");  // an expandable text reads as text
  // Unlike ReadInteger, ReadString returns an empty string for a missing value instead of
  // throwing.
  EXPECT_EQ(reg.ReadString("Nothing"), "");
}

TEST(RegistryStoreTest, RenameValueKeepsKindAndData) {
  RegistryTree tree;
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKey("Andmebaas", true));
  reg.WriteInteger("Port", 3051);
  reg.WriteExpandString("Server", "%HOST%");
  reg.WriteString("Alias", "");
  reg.WriteString("Old", "x");
  reg.WriteString("New", "kept");

  // RenameValue returns true only when the source exists, has non-empty data and the new name is
  // free. The name check ignores case, so "NEW" collides with "New", and a refused rename changes
  // neither value.
  EXPECT_TRUE(reg.RenameValue("Port", "Pordinumber"));
  EXPECT_TRUE(reg.RenameValue("server", "Serveri aadress"));
  EXPECT_FALSE(reg.RenameValue("Alias", "Andmebaasi nimetus"));  // empty data stays
  EXPECT_FALSE(reg.RenameValue("Old", "NEW"));                    // target exists
  EXPECT_FALSE(reg.RenameValue("Missing", "Other"));

  // Renamed values keep their kind as well as their data.
  EXPECT_EQ(*reg.ReadValue("Pordinumber"), RegistryValue::Dword(3051));
  EXPECT_EQ(*reg.ReadValue("Serveri aadress"), RegistryValue::ExpandString("%HOST%"));
  EXPECT_FALSE(reg.ValueExists("Port"));
  EXPECT_FALSE(reg.ValueExists("Server"));
  EXPECT_TRUE(reg.ValueExists("Alias"));
  EXPECT_FALSE(reg.ValueExists("Andmebaasi nimetus"));
  EXPECT_EQ(reg.ReadString("Old"), "x");
  EXPECT_EQ(reg.ReadString("New"), "kept");
}

TEST(RegistryStoreTest, DeleteKeyTakesSubkeysAndDeleteValueOnlyTheValue) {
  RegistryTree tree;
  TRegistry reg(tree);
  ASSERT_TRUE(reg.OpenKey("Log\\Source\\Deep", true));
  reg.WriteInteger("X", 1);
  ASSERT_TRUE(reg.OpenKey("\\Log", false));
  reg.WriteInteger("Y", 2);
  reg.WriteInteger("Z", 3);
  // DeleteValue ignores case and returns false when nothing was there to remove.
  EXPECT_TRUE(reg.DeleteValue("y"));
  EXPECT_FALSE(reg.DeleteValue("y"));
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Z"});
  ASSERT_TRUE(reg.OpenKey("Source\\Deep", false));
  // An absolute DeleteKey removes the key with all its subkeys, including the key this cursor has
  // open.
  EXPECT_TRUE(reg.DeleteKey("\\LOG"));
  EXPECT_FALSE(reg.KeyExists("\\Log"));
  EXPECT_FALSE(reg.ValueExists("X"));  // the open key is gone: nothing reads, nothing writes
  EXPECT_THROW(reg.WriteInteger("X", 1), ERegistryException);
  EXPECT_FALSE(reg.DeleteKey("\\Log"));
  EXPECT_FALSE(reg.DeleteKey("\\"));  // the root itself cannot go
}

TEST(RegistryStoreTest, MissingFileIsAnEmptyTreeAndNoChangeWritesNothing) {
  TempDir dir;
  // The folders are missing too. Reading a missing file gives an empty tree, not an error.
  TRegistryStore store(dir.File("sub/dir/registry.reg"));
  RegistryTree tree = store.Read();
  EXPECT_TRUE(tree.root().subkeys().empty());
  store.Update([](RegistryTree& t) {
    TRegistry reg(t);
    EXPECT_FALSE(reg.OpenKey(kSettingsKey, false));
  });
  // An Update that changes nothing does not create the file.
  EXPECT_NE(access(store.path().c_str(), F_OK), 0);
}

TEST(RegistryStoreTest, FileIsPrivateAndFolderCreatedPrivate) {
  TempDir dir;
  TRegistryStore store(dir.File("etc/nuvsec/registry.reg"));
  // Under umask 022 a default file would be 0644 and a folder 0755, so the 0600 and 0700 checks
  // show the store sets the modes itself.
  umask(022);
  store.Update([](RegistryTree& tree) { tree.CreateKey("A"); });
  struct stat st;
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.File("etc/nuvsec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A hand-made file with a wider mode becomes private at the next write.
  chmod(store.path().c_str(), 0644);
  store.Update([](RegistryTree& tree) { tree.CreateKey("B"); });
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("etc/nuvsec"))) {
    left.insert(entry.path().filename().string());
  }
  // The lock file stays beside the store after an update, and only the two files remain.
  EXPECT_EQ(left, (std::set<std::string>{"registry.reg", "registry.reg.lock"}));
}

TEST(RegistryStoreTest, ReadableByOthersFollowsTheFileMode) {
  TempDir dir;
  TRegistryStore store(dir.File("registry.reg"));
  // A file that does not exist counts as not readable by others.
  EXPECT_FALSE(store.ReadableByOthers());  // no file yet
  store.Update([](RegistryTree& tree) { tree.CreateKey("A"); });
  EXPECT_FALSE(store.ReadableByOthers());
  // 0640 gives group read, 0604 gives others read, and 0644 gives both. Each one counts as
  // readable by others, so a read bit for group or others is enough.
  for (mode_t mode : {0640, 0604, 0644}) {
    SCOPED_TRACE(mode);
    chmod(store.path().c_str(), mode);
    EXPECT_TRUE(store.ReadableByOthers());
  }
}

// A link planted at the lock file's path is not followed: the update fails, and neither the
// link's target nor the store changes.
TEST(RegistryStoreTest, ALinkAtTheLockPathIsNotFollowed) {
  TempDir dir;
  TRegistryStore store(dir.File("registry.reg"));
  store.Update([](RegistryTree& tree) { tree.CreateKey("A"); });
  const std::string before = ReadFile(store.path());
  // Removes the lock file that the first Update left, then puts a link there to a path that does
  // not exist.
  std::filesystem::remove(store.path() + ".lock");
  std::filesystem::create_symlink(dir.File("elsewhere"), store.path() + ".lock");
  EXPECT_THROW(store.Update([](RegistryTree& tree) { tree.CreateKey("B"); }), ERegistryException);
  // The link's target was not created, so opening the lock did not follow the link.
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  EXPECT_EQ(ReadFile(store.path()), before);
}

TEST(RegistryStoreTest, SyntaxErrorsNameFileAndLineAndTheFileIsNeverOverwritten) {
  struct Row {
    const char* name;
    std::string text;
    std::string message;  // after "<path>:"
  };
  const std::string header = "[HKEY_LOCAL_MACHINE\\A]\n";
  const std::vector<Row> rows = {
      {"value before section", "\"X\"=\"y\"\n", "1: value outside a key section"},
      {"unterminated text", header + "\"X\"=\"y\n", "2: unterminated text"},
      {"unknown kind", header + "\"X\"=hex:00\n",
       "2: unknown value kind (expected \"text\", expand:, dword: or multi:)"},
      {"bad dword", header + "\n\"X\"=dword:123456789\n", "3: dword needs 1 to 8 hex digits"},
      {"no digits", header + "\"X\"=dword:\n", "2: dword needs 1 to 8 hex digits"},
      {"trailing text", header + "\"X\"=\"y\" z\n", "2: unexpected text after the value"},
      {"other hive", "[HKEY_CURRENT_USER\\A]\n", "1: unknown root key 'HKEY_CURRENT_USER'"},
      {"open header", "[HKEY_LOCAL_MACHINE\\A\n", "1: section header without ']'"},
      {"empty key part", "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "1: empty key name in the path"},
      {"bad escape", header + "\"X\"=\"a\\qb\"\n", "2: unknown escape '\\q'"},
      {"duplicate", header + "\"X\"=\"1\"\n\"x\"=\"2\"\n", "3: duplicate value \"x\""},
      {"missing equals", header + "\"X\" \"1\"\n", "2: expected '=' after the value name"},
      {"junk line", header + "X=1\n", "2: expected a section header or a value"},
      {"multi without comma", header + "\"X\"=multi:\"a\" \"b\"\n", "2: unexpected text after the value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string path = dir.File("registry.reg");
    WriteFile(path, row.text);
    TRegistryStore store(path);
    // Parse errors have the form "<path>:<line>: <text>".
    std::string expected = path + ":" + row.message;
    EXPECT_THROW_MSG(store.Read(), ERegistryException, expected);
    bool changed = false;
    const auto add_key = [&](RegistryTree& tree) {
      changed = true;
      tree.CreateKey("B");
    };
    // Update parses the file before it calls the callback, so a bad file throws before any change
    // is made and its bytes stay the same.
    EXPECT_THROW_MSG(store.Update(add_key), ERegistryException, expected);
    EXPECT_FALSE(changed);
    EXPECT_EQ(ReadFile(path), row.text);
  }
}

TEST(RegistryStoreTest, FailingChangeWritesNothing) {
  TempDir dir;
  TRegistryStore store(dir.File("registry.reg"));
  store.Update([](RegistryTree& tree) { TRegistry(tree).CreateKey("Keep"); });
  std::string before = ReadFile(store.path());
  // The callback deletes a key and then throws, so Update must discard the changed tree and keep
  // the earlier file.
  EXPECT_THROW(store.Update([](RegistryTree& tree) {
    TRegistry reg(tree);
    reg.DeleteKey("Keep");
    throw ERegistryException("stop");
  }),
               ERegistryException);
  EXPECT_EQ(ReadFile(store.path()), before);
}

TEST(RegistryStoreTest, UnreadableFileIsAClearError) {
  TempDir dir;
  // A folder where the file should be: reading it fails with the system's text.
  ASSERT_EQ(mkdir(dir.File("registry.reg").c_str(), 0700), 0);
  TRegistryStore store(dir.File("registry.reg"));
  // The message is "Cannot read registry file <path>: " followed by the system's error text.
  EXPECT_THROW_MSG(store.Read(), ERegistryException,
                   "Cannot read registry file " + store.path() + ": Is a directory");
}

TEST(RegistryStoreTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("registry.reg");
  constexpr int kPerProcess = 200;
  auto writer = [&](const char* who) {
    TRegistryStore store(path);
    for (int i = 0; i < kPerProcess; ++i) {
      // Each Update reads, changes and rewrites the whole file, so unless the lock keeps the two
      // processes apart, one process's write could overwrite the other's.
      store.Update([&](RegistryTree& tree) {
        TRegistry reg(tree);
        if (!reg.OpenKey("Shared", true)) throw ERegistryException("open");
        reg.WriteInteger(std::string(who) + std::to_string(i), i);
        // A shared counter: lost updates would show as a smaller sum.
        int count = reg.ValueExists("Count") ? reg.ReadInteger("Count") : 0;
        reg.WriteInteger("Count", count + 1);
      });
    }
  };
  std::vector<pid_t> children;
  for (const char* who : {"first-", "second-"}) {
    // Each child runs its writer and reports through its exit code. _exit skips the atexit
    // handlers and stdio flushing inherited from the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        writer(who);
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryTree tree = TRegistryStore(path).Read();
  TRegistry reg(std::as_const(tree));
  ASSERT_TRUE(reg.OpenKey("Shared", false));
  // Two processes with 200 updates each give a count of 400, and every name from first-0 to
  // first-199 and from second-0 to second-199 must be present.
  EXPECT_EQ(reg.ReadInteger("Count"), 2 * kPerProcess);
  std::set<std::string> names;
  for (const std::string& name : reg.GetValueNames()) names.insert(name);
  for (const char* who : {"first-", "second-"}) {
    for (int i = 0; i < kPerProcess; ++i) {
      EXPECT_TRUE(names.count(std::string(who) + std::to_string(i))) << who << i;
    }
  }
}

TEST(RegistryStoreTest, DefaultPathFollowsEnvironment) {
  // A default-constructed store takes its path from NUVSEC_REGISTRY. The variable is unset
  // afterwards so it does not leak into other tests.
  setenv("NUVSEC_REGISTRY", "/tmp/x/registry.reg", 1);
  EXPECT_EQ(TRegistryStore().path(), "/tmp/x/registry.reg");
  unsetenv("NUVSEC_REGISTRY");
  // With the variable unset, DefaultPath gives the fixed system path.
  EXPECT_EQ(TRegistryStore::DefaultPath(), "/etc/nuvsec/registry.reg");
}

}  // namespace
}  // namespace nuvsec
