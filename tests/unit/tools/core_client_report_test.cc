// nuvsec-core's readable SyncData answer: summary lines, and the takeover report as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/core_client/core_client.h"

namespace nuvsec {
namespace {

// Quoted values lose their outer quotes and each doubled quote becomes one. A quoted empty value
// gives an empty string, and unquoted values stay as they are.
TEST(ReportLine, QuotedValuesAreUnquoted) {
  EXPECT_EQ(SplitReportLine("7\t1\t\"Mari \"\"Mutt\"\" Tamm\"\t\"\"\t0"),
            (std::vector<std::string>{"7", "1", "Mari \"Mutt\" Tamm", "", "0"}));
  EXPECT_EQ(SplitReportLine("ID\tVALID"), (std::vector<std::string>{"ID", "VALID"}));
}

TEST(ReadableSync, SummaryLinesAndErrors) {
  TSyncReply reply;
  reply.errors = 2;
  reply.report = "Viga üks\r\n\r\nViga kaks";
  reply.summary = "TAV liidesest laetud kirjete arv: 3\r\nKokku muudatusi: 1";
  EXPECT_EQ(ReadableSyncReply(reply),
            "errors: 2\nerror report:\n  Viga üks\n  \n  Viga kaks\nsummary:\n"
            "  TAV liidesest laetud kirjete arv: 3\n  Kokku muudatusi: 1\n");
}

// A second line that starts with the ID and VALID header turns the summary into a table. The first
// line becomes the title, and columns are padded to the widest value counted in characters, not
// bytes, so the Õ names align. The user count leaves out the title and the header.
TEST(ReadableSync, TakeoverReportBecomesAnAlignedTable) {
  TSyncReply reply;
  reply.summary =
      "Järgnevad kasutajad võetakse liidese kontrollialla:\r\n"
      "ID\tVALID\tFULLNAME\r\n"
      "12\t1\t\"Õie \"\"Õ\"\" Mägi\"\r\n"
      "1234\t0\t\"A\"";
  EXPECT_EQ(ReadableSyncReply(reply),
            "errors: 0\n"
            "takeover report: Järgnevad kasutajad võetakse liidese kontrollialla:\n"
            "  ID    VALID  FULLNAME\n"
            "  12    1      Õie \"Õ\" Mägi\n"
            "  1234  0      A\n"
            "  (2 users)\n");
}

}  // namespace
}  // namespace nuvsec
