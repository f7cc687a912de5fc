/*
 * Tests TRegistryEx and its exception EExRegistryException, which carries a system error code
 * beside the message. The first test drives a multi-string value through a failed read of a
 * missing value, a write, a read under another case, an empty list, a kind mismatch and a write
 * through a read-only cursor. The second checks how the message is built from an explicit code or
 * from errno. The form is "Error N : system text:operation", and the " : system text" part is
 * dropped when no system text exists for the code.
 */
#include "config/registry_ex.h"
#include "support/expect_throw.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nuvsec {
namespace {

TEST(RegistryExTest, MultiStringRoundTripAndErrors) {
  RegistryTree tree;
  TRegistryEx reg(tree);
  ASSERT_TRUE(reg.OpenKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\NuvSec", true));
  std::vector<std::string> list = {"stale"};
  // A missing value raises the subclass with ENOENT, and the message puts the number and the
  // system text before the operation name.
  if (const auto e = EXPECT_THROW_AS(reg.ReadMultiSz("Sources", list), EExRegistryException)) {
    EXPECT_STREQ(e->what(), "Error 2 : No such file or directory:Unable read MULTI_SZ value");
    EXPECT_EQ(e->error_code(), ENOENT);
  }
  EXPECT_TRUE(list.empty());  // cleared before the failure

  reg.WriteMultiSz("Sources", {"NuvSyncTav", "Other"});
  // Lower-case "sources" still finds "Sources", so value lookup ignores case.
  reg.ReadMultiSz("sources", list);
  EXPECT_EQ(list, (std::vector<std::string>{"NuvSyncTav", "Other"}));
  EXPECT_EQ(reg.GetDataType("Sources"), RegistryKind::kMultiString);

  // An empty list is still stored as a value and reads back as an empty list rather than as a
  // missing value.
  reg.WriteMultiSz("Sources", {});
  reg.ReadMultiSz("Sources", list);
  EXPECT_TRUE(list.empty());

  reg.WriteString("Text", "NuvSyncTav");
  // The base class only: a type mismatch is not a system error.
  try {
    reg.ReadMultiSz("Text", list);
    ADD_FAILURE() << "no exception";
  } catch (const EExRegistryException&) {
    ADD_FAILURE() << "wrong class";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "String list expected");
  }

  // A read-only cursor refuses the write, and the refusal carries EACCES, which is 13.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\SYSTEM"));
  EXPECT_THROW_MSG(reg.WriteMultiSz("Sources", {"x"}), EExRegistryException,
                   "Error 13 : Permission denied:Unable to write MULTI_SZ value");
}

TEST(RegistryExTest, ExceptionMessageForms) {
  struct Row {
    const char* name;
    int code;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"known code", EACCES, "Error 13 : Permission denied:op"},
      {"code without text", 9999, "Error 9999:op"},
      {"negative code without text", -5, "Error -5:op"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EExRegistryException e(row.code, "op");
    EXPECT_STREQ(e.what(), row.message);
    EXPECT_EQ(e.error_code(), row.code);
  }
  errno = ENOENT;
  // This constructor takes its code from errno when the object is built, so errno has to be set
  // just before.
  EExRegistryException current("Unable read MULTI_SZ value");
  EXPECT_EQ(current.error_code(), ENOENT);
  EXPECT_STREQ(current.what(), "Error 2 : No such file or directory:Unable read MULTI_SZ value");
}

}  // namespace
}  // namespace nuvsec
