/*
 * Tests MapStatusVector, which turns a Firebird status vector of tag and value pairs, ended by
 * isc_arg_end, into an EDatabaseError. A fake interpreter stands in for the client library: it
 * renders the next block's code and advances the vector, much as the mapper expects from the real
 * one. The tests check that the first code becomes error_code, that every code is collected, how
 * messages are joined and capitalised, that lost connections are detected at any position, and the
 * numbered message used when the interpreter is null.
 */
#include "db/db_error.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <cstring>

namespace nuvsec {
namespace {

// Renders the code of each block; stands in for the client's fb_interpret.
int FakeInterpret(char* buffer, unsigned int size, const intptr_t** vector) {
  // Pairs whose tag is not isc_arg_gds, such as isc_arg_number, are skipped two slots at a time; 0
  // is returned at the end, which tells the caller there is nothing more to render.
  const intptr_t* p = *vector;
  while (*p != isc_arg_end && *p != isc_arg_gds) p += 2;
  if (*p == isc_arg_end) return 0;
  const intptr_t code = p[1];
  const char* text = code == isc_dsql_error        ? "Dynamic SQL Error"
                     : code == isc_sqlerr          ? "SQL error code = -104"
                     : code == isc_unique_key_violation ? "violation of PRIMARY or UNIQUE KEY constraint \"UNQ_X\""
                     : code == isc_random          ? "already ends with a full stop."
                                                   : "error";
  std::strncpy(buffer, text, size);
  // Moves the caller's pointer past the rendered pair, so the next call starts with the following
  // block.
  p += 2;
  *vector = p;
  return static_cast<int>(std::strlen(buffer));
}

TEST(MapStatusVector, KeepsTheFirstCodeAndComposesServerMessages) {
  const intptr_t vector[] = {isc_arg_gds, isc_dsql_error, isc_arg_gds, isc_sqlerr,
                             isc_arg_gds, isc_unique_key_violation, isc_arg_gds, isc_random,
                             isc_arg_end};
  const EDatabaseError e = MapStatusVector(vector, FakeInterpret);
  EXPECT_EQ(e.error_code(), isc_dsql_error);
  EXPECT_EQ(e.codes().size(), 4u);
  // Each message gets a capital first letter and a full stop unless it already ends with one,
  // followed by "\r\n"; the text for the isc_sqlerr block is not expected in the result.
  EXPECT_STREQ(e.what(),
               "Dynamic SQL Error.\r\n"
               "Violation of PRIMARY or UNIQUE KEY constraint \"UNQ_X\".\r\n"
               "Already ends with a full stop.\r\n");
  EXPECT_FALSE(e.IsLostConnection());
}

TEST(MapStatusVector, RecognisesLostConnections) {
  struct Row {
    const char* name;
    intptr_t code;
    bool lost;
  } rows[] = {{"network", isc_network_error, true},      {"read", isc_net_read_err, true},
              {"write", isc_net_write_err, true},        {"lost", isc_lost_db_connection, true},
              {"db shutdown", isc_shutdown, true},       {"attachment shut down", isc_att_shutdown, true},
              {"unique key", isc_unique_key_violation, false}, {"exception", isc_except, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The telling code may come after another one.
    const intptr_t vector[] = {isc_arg_gds, isc_random, isc_arg_gds, row.code, isc_arg_end};
    EXPECT_EQ(MapStatusVector(vector, nullptr).IsLostConnection(), row.lost);
  }
}

TEST(MapStatusVector, WithoutMessagesNamesTheCodes) {
  // The isc_arg_number pair is an argument, not a code, so the first code stays isc_except; with
  // no interpreter, the message names that code by its number.
  const intptr_t vector[] = {isc_arg_gds, isc_except, isc_arg_number, 1, isc_arg_end};
  const EDatabaseError e = MapStatusVector(vector, nullptr);
  EXPECT_EQ(e.error_code(), kFbProcedureException);
  EXPECT_STREQ(e.what(), "Firebird error 335544517.\r\n");
}

}  // namespace
}  // namespace nuvsec
