#include "winargs.h"

#include <gtest/gtest.h>

// The quoting that CommandLineToArgvW and the C runtime read back: quotes
// only where needed, backslashes doubled only before a quote.

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"--tray", "--tray"},
      {"", "\"\""},
      {"C:\\Program Files\\Quillmesh\\quillmesh.exe", "\"C:\\Program Files\\Quillmesh\\quillmesh.exe\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"Профиль 1.ppx", "\"Профиль 1.ppx\""},
  };
  for (const Case& c : cases) EXPECT_EQ(winargs::quote(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, JoinsWithSingleSpaces) {
  EXPECT_EQ(winargs::command_line({"xray.exe", "run", "-config", "C:\\Users\\Иван Петров\\xray-run.json"}),
            "xray.exe run -config \"C:\\Users\\Иван Петров\\xray-run.json\"");
  EXPECT_EQ(winargs::command_line({}), "");
}
