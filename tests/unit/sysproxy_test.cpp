#include "sysproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The outputs below are written as `reg query "HKCU\Software\Microsoft\Windows
// \CurrentVersion\Internet Settings" /v ProxyServer` prints them: a blank
// line, the key, the value line (four spaces, name, type, data), a blank line.

namespace {

using namespace std::string_literals;

std::optional<std::uint16_t> from_output(const std::string& output) {
  return sysproxy::port_of_reg_output(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
}

std::string reg_output(const std::string& data) {
  return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
         "    ProxyServer    REG_SZ    " +
         data + "\r\n\r\n";
}

struct ValueCase {
  const char* data;
  std::optional<std::uint16_t> port;
};

class RegValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegValueTest, PortOfTheValueLine) {
  EXPECT_EQ(from_output(reg_output(GetParam().data)), GetParam().port) << GetParam().data;
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegValueTest,
    ::testing::Values(
        ValueCase{"127.0.0.1:8080", 8080},
        ValueCase{"http=127.0.0.1:3128;https=127.0.0.1:3129", 3128},
        ValueCase{"socks=127.0.0.1:1080", 1080},
        ValueCase{"socks5://127.0.0.1:1081", 1081},
        ValueCase{"http=http://127.0.0.1:3130", 3130},  // "://" is cut before "="
        ValueCase{"[::1]:8080", 8080},
        ValueCase{"127.0.0.1", std::nullopt},
        ValueCase{"127.0.0.1;127.0.0.1:9000", 9000},
        ValueCase{"127.0.0.1:70000", std::nullopt},
        ValueCase{"127.0.0.1:70000;127.0.0.1:7000", 7000},
        ValueCase{"127.0.0.1:80a", std::nullopt},
        ValueCase{"127.0.0.1:+8080", 8080},
        ValueCase{"127.0.0.1:++8080", std::nullopt},
        ValueCase{"127.0.0.1:+", std::nullopt},
        ValueCase{"127.0.0.1:-", std::nullopt},
        ValueCase{"127.0.0.1:-80", std::nullopt},
        ValueCase{"127.0.0.1:", std::nullopt},
        ValueCase{"127.0.0.1:0", 0},
        ValueCase{"127.0.0.1:65535", 65535},
        ValueCase{"127.0.0.1:65536", std::nullopt},
        ValueCase{"127.0.0.1:000000000000000000000000080", 80},  // leading zeros never overflow
        ValueCase{"127.0.0.1:99999999999999999999999", std::nullopt},
        ValueCase{"127.0.0.1:\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic digits are not ASCII
        ValueCase{";;127.0.0.1:8081;", 8081},
        // A blank inside the value: only the text after the last blank counts.
        ValueCase{"http=127.0.0.1:3128; https=127.0.0.1:3129", 3129},
        ValueCase{"http=127.0.0.1:3128;\xE3\x80\x80https=127.0.0.1:3129", 3129},  // U+3000
        ValueCase{"http=127.0.0.1:3128;\xC2\xA0https=127.0.0.1:3129", 3129},      // U+00A0
        // A broken sequence becomes U+FFFD without taking the blank after it.
        ValueCase{"127.0.0.1:1\xE2\x80 :80", 80},
        ValueCase{"127.0.0.1:80\xFF", std::nullopt}));

struct OutputCase {
  const char* name;
  std::string output;
  std::optional<std::uint16_t> port;
};

class RegOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RegOutputTest, PortOfTheWholeOutput) { EXPECT_EQ(from_output(GetParam().output), GetParam().port); }

INSTANTIATE_TEST_SUITE_P(
    Outputs, RegOutputTest,
    ::testing::Values(
        OutputCase{"Empty", "", std::nullopt},
        OutputCase{"NoValueLine",
                   "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n\r\n",
                   std::nullopt},
        OutputCase{"NameIsCaseSensitive",
                   "\r\nHKEY_CURRENT_USER\\Software\r\n    proxyserver    REG_SZ    127.0.0.1:8080\r\n", std::nullopt},
        OutputCase{"EmptyData", reg_output(""), std::nullopt},
        OutputCase{"OnlyTheFirstValueLineCounts",
                   "\r\nHKEY_CURRENT_USER\\Software\r\n    ProxyServer    REG_SZ    127.0.0.1\r\n"
                   "    ProxyServer    REG_SZ    127.0.0.1:8080\r\n",
                   std::nullopt},
        OutputCase{"LineFeedsOnly", "\nHKEY_CURRENT_USER\\Software\n    ProxyServer    REG_SZ    127.0.0.1:2080\n",
                   2080},
        OutputCase{"NoLineEndAtAll", "    ProxyServer    REG_SZ    127.0.0.1:2081", 2081},
        OutputCase{"TabsAndTrailingBlanks", "\tProxyServer\tREG_SZ\t127.0.0.1:2082 \t \r\r\n", 2082},
        OutputCase{"CodePageBytesBeforeTheLine",
                   "\x8E\xE8\xA8\xA1\xAA\xA0\r\n    ProxyServer    REG_SZ    127.0.0.1:7890\r\n", 7890},
        OutputCase{"NulBytesAreNotBlanks",
                   "    ProxyServer    REG_SZ    127.0.0.1:\0" "1080\r\n"s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SysproxyValue, ReadsTheDataWithoutTheRegLine) {
  EXPECT_EQ(sysproxy::port_of_value(" http = 127.0.0.1 : 3128 "), 3128);  // entries and ports are trimmed
  EXPECT_EQ(sysproxy::port_of_value(""), std::nullopt);
}

struct EnvironmentCase {
  const char* value;
  std::optional<std::uint16_t> port;
};

class EnvironmentValueTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentValueTest, PortOfAProxyVariable) {
  EXPECT_EQ(sysproxy::port_of_environment_value(GetParam().value), GetParam().port) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentValueTest,
    ::testing::Values(EnvironmentCase{"http://127.0.0.1:3128/", 3128},
                      EnvironmentCase{"socks5h://user:secret@127.0.0.1:1080", 1080},
                      EnvironmentCase{"127.0.0.1:8118", 8118},
                      EnvironmentCase{"127.0.0.1:8118/", 8118},
                      EnvironmentCase{"http://proxy.example:3128/path:9", 3128},
                      EnvironmentCase{"http://[::1]:8080/", 8080},
                      EnvironmentCase{"http://proxy.example/", std::nullopt},
                      EnvironmentCase{"", std::nullopt}));

TEST(SysproxySetting, EnvironmentValuesAreTriedInOrder) {
  platform::ProxySettingText setting;
  setting.form = platform::ProxySettingText::Form::EnvironmentValues;
  setting.values = {"http://proxy.example/", "http://127.0.0.1:3128/", "http://127.0.0.1:8080/"};
  EXPECT_EQ(sysproxy::port_of_setting(setting), 3128);

  // The registry value is read as a whole: its first entry with a port wins,
  // also when a blank follows a ";" (the reg tool's line would cut there).
  setting.form = platform::ProxySettingText::Form::RegistryValue;
  setting.values = {"http=127.0.0.1:3128; https=127.0.0.1:3129"};
  EXPECT_EQ(sysproxy::port_of_setting(setting), 3128);
  setting.values = {"proxy.example:8081/"};
  EXPECT_EQ(sysproxy::port_of_setting(setting), std::nullopt) << "no path is cut off a registry value";
  setting.values.clear();
  EXPECT_EQ(sysproxy::port_of_setting(setting), std::nullopt);
}

}  // namespace

#ifndef _WIN32
namespace {

// Here the setting comes from the proxy variables of the environment.
class SystemProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"all_proxy", "ALL_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SystemProxyEnvironment, TheFirstVariableWithAPortWins) {
  EXPECT_EQ(sysproxy::system_proxy_port(), std::nullopt);
  setenv("HTTP_PROXY", "http://127.0.0.1:3128/", 1);
  EXPECT_EQ(sysproxy::system_proxy_port(), 3128);
  setenv("https_proxy", "http://127.0.0.1:3129/", 1);
  EXPECT_EQ(sysproxy::system_proxy_port(), 3129);
  setenv("all_proxy", "socks5h://127.0.0.1:1080", 1);
  EXPECT_EQ(sysproxy::system_proxy_port(), 1080);
  setenv("all_proxy", "socks5h://proxy.example", 1);  // no port: the next variable answers
  EXPECT_EQ(sysproxy::system_proxy_port(), 3129);
  setenv("all_proxy", "", 1);
  EXPECT_EQ(sysproxy::system_proxy_port(), 3129);
}

}  // namespace
#endif
