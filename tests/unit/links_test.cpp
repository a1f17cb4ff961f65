#include "links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Length matters: the pbk rows take off or add one character to test the 43-character rule.
const std::string kKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";  // 43 characters
// Everything a usable VLESS link needs, for cases that change one thing.
const std::string kReality = "security=reality&pbk=" + kKey + "&sni=www.example.org";

// server may include ":port", and the query defaults to kReality.
std::string vless(const std::string& server, const std::string& query = kReality) {
  return "vless://" + kUuid + "@" + server + "?" + query;
}

// One line per result, so that a table row can name what it expects.
std::string describe(const links::Parsed& parsed) {
  // Absent names print "-". An empty fragment also gives "-", so rows cannot tell it from a
  // missing one.
  const auto name = [](const std::optional<std::string>& n) { return n ? *n : std::string("-"); };
  // A refusal is described by its text alone, which lets refusal rows compare exactly.
  if (const auto* f = std::get_if<Failure>(&parsed)) return f->text;
  if (const auto* v = std::get_if<links::VlessLink>(&parsed)) {
    const VlessCfg& s = v->settings;
    return "vless server=" + s.server + " port=" + std::to_string(s.port) + " uuid=" + s.uuid + " flow=" + s.flow +
           " pbk=" + s.public_key + " sid=" + s.short_id + " fp=" + s.fingerprint + " spx=" + s.spider_x +
           " sni=" + s.sni + " name=" + name(v->name);
  }
  // TrojanLink is the remaining alternative here, and std::get would throw if the variant held
  // anything else.
  const auto& t = std::get<links::TrojanLink>(parsed);
  return "trojan server=" + t.settings.server + " port=" + std::to_string(t.settings.port) +
         " password=" + t.settings.password + " sni=" + name(t.settings.sni) + " name=" + name(t.name);
}

struct Case {
  std::string link;
  // A refusal's exact text, or a piece of the accepted result's description.
  std::string want;
};

// Shared refusal texts, compared whole by the main test.
const std::string kNotALink = "не похоже на ссылку на сервер. Нужна ссылка, начинающаяся с vless:// или trojan://";
const std::string kNoAt = "в ссылке нет части «…@сервер»: она обрезана или скопирована не целиком";
const std::string kNoHost = "в ссылке не указан адрес сервера";
const std::string kBadUuid =
    "идентификатор пользователя (UUID) в ссылке записан неверно: ожидается вид xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
const std::string kBadKey = "открытый ключ сервера (pbk) записан неверно: ожидается 43 символа";
const std::string kBadSid = "короткий идентификатор (sid) записан неверно: ожидается до 16 шестнадцатеричных символов";
const std::string kNoSni =
    "в ссылке нет имени для маскировки (параметр sni). Возьмите ссылку целиком из личного кабинета";

// The port is quoted as written, including empty, signed and overlong text.
std::string port_refusal(const std::string& port) {
  return "порт «" + port + "» в ссылке не годится: нужно число от 1 до 65535";
}
std::string vless_security(const std::string& value) {
  return "такой тип ссылки пока не поддерживается: security=" + value + ". Нужна ссылка с security=reality";
}
std::string trojan_security(const std::string& value) {
  return "такой тип ссылки пока не поддерживается: security=" + value + ". Нужен security=tls";
}

// Scheme rows show that 12 bytes before "://" is not a scheme at all, while 11 bytes is named as
// unsupported. Schemes match regardless of case. Cleaning rows show that surrounding blanks,
// including Unicode no-break and ideographic spaces, and angle brackets are trimmed. A Markdown
// "](…)" tail is cut from the fragment, and a "[…](…)" pair is reduced in sni. A leading "[" stays
// and spoils the scheme.
const std::vector<Case>& cases() {
  // The password ends at the last "@" before the host, so "p@ss@host" keeps "p@ss", while "@"
  // inside the fragment doesn't count. The password is percent-decoded, but the host is neither
  // decoded nor lowercased. IPv6 loses its brackets, and text after "]" without ":" is refused as
  // a port. The port defaults to 443, takes a leading plus and must lie in 1..65535. Parameter
  // keys are decoded and lowercased, and the first pair wins. Values decode %XX but not "+", leave
  // broken escapes literal and turn invalid UTF-8 into U+FFFD.
  static const std::vector<Case> all = {
      // Scheme.
      {"", kNotALink},
      {"hello there", kNotALink},
      {"://host", kNotALink},                  // nothing before "://"
      {"abcdefghijkl://host", kNotALink},      // 12 bytes is no scheme
      {"trojan:/pw@host", kNotALink},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@host:8388",
       "ссылки вида ss:// пока не поддерживаются. Нужна ссылка, начинающаяся с vless:// или trojan://"},
      {"VMess://abc", "ссылки вида VMess:// пока не поддерживаются. Нужна ссылка, начинающаяся с vless:// или trojan://"},
      {"abcdefghijk://host",
       "ссылки вида abcdefghijk:// пока не поддерживаются. Нужна ссылка, начинающаяся с vless:// или trojan://"},
      {"VLESS://" + kUuid + "@host?" + kReality, "vless server=host port=443"},
      {"Trojan://pw@host", "trojan server=host port=443 password=pw"},
      // Cleaning.
      {"  <" + vless("host:8443") + ">\n", "vless server=host port=8443"},
      {"<<" + vless("host") + ">>", "vless server=host"},
      {"\xC2\xA0" + vless("host") + "\xE3\x80\x80", "vless server=host"},  // Unicode blanks
      {"[trojan://pw@host:443](trojan://pw@host:443)",  // "[" stays in front
       "ссылки вида [trojan:// пока не поддерживаются. Нужна ссылка, начинающаяся с vless:// или trojan://"},
      {"trojan://pw@host:443#name](https://example.org)", "name=name"},
      {vless("host", "security=reality&pbk=" + kKey + "&sni=[www.example.org](http://www.example.org)"),
       "sni=www.example.org name=-"},
      {"trojan://pw@host:443#[https://t.me/channel", "name=https://t.me/channel"},
      // Authority.
      {"vless://host:443?" + kReality, kNoAt},
      {"trojan://pw@host#x@y", "trojan server=host port=443 password=pw sni=- name=x@y"},
      {"trojan://p@ss@host:443", "password=p@ss"},
      {"trojan://p%40ss%20w@host", "password=p@ss w"},
      {"trojan://pw@[2001:db8::1]", "server=2001:db8::1 port=443"},
      {"trojan://pw@[2001:db8::1]:8443", "server=2001:db8::1 port=8443"},
      {"trojan://pw@[2001:db8::1", "в адресе сервера не закрыта скобка ]"},
      {"trojan://pw@[2001:db8::1]8443", port_refusal("8443")},
      {"trojan://pw@[]:443", kNoHost},
      {"trojan://pw@:443", kNoHost},
      {"trojan://pw@", kNoHost},
      {"trojan://pw@/", kNoHost},
      {"trojan://pw@host:443///", "server=host port=443"},
      {"trojan://pw@host:+443", "port=443"},
      {"trojan://pw@host:1", "port=1"},
      {"trojan://pw@host:65535", "port=65535"},
      {"trojan://pw@host:0", port_refusal("0")},
      {"trojan://pw@host:65536", port_refusal("65536")},
      {"trojan://pw@host:https", port_refusal("https")},
      {"trojan://pw@host:", port_refusal("")},
      {"trojan://pw@host:-1", port_refusal("-1")},
      {"trojan://pw@host:99999999999999999999", port_refusal("99999999999999999999")},
      {"trojan://pw@Host.Example:443", "server=Host.Example"},  // the host as written
      {"trojan://pw@h%41st", "server=h%41st"},                   // and not decoded
      // Percent-decoding and parameters.
      {vless("host", kReality + "&spx=%41"), "spx=A"},
      {vless("host", kReality + "&spx=%4"), "spx=%4"},
      {vless("host", kReality + "&spx=%zz"), "spx=%zz"},
      {vless("host", kReality + "&spx=%2f%2F"), "spx=//"},
      {vless("host", kReality + "&spx=a+b"), "spx=a+b"},
      {vless("host", kReality + "&spx=%"), "spx=%"},
      {vless("host", kReality + "&spx=%D0%96"), "spx=Ж"},
      {vless("host", kReality + "&spx=%D0"), "spx=\uFFFD"},
      {"trojan://pw@host#%FF%FE", "name=\uFFFD\uFFFD"},
      {"trojan://pw@host#", "name=-"},
      {"trojan://pw@host#%D0%9C%D0%BE%D0%B9%20%D1%81%D0%B5%D1%80%D0%B2%D0%B5%D1%80", "name=Мой сервер"},
      {vless("host", "SNI=First&sni=second&" + kReality), "sni=First"},  // first pair wins, keys lowercased
      {vless("host", kReality + "&%73%70%78=decoded-key"), "spx=decoded-key"},
      {vless("host", kReality + "&spx"), "spx= "},  // a pair without "=" has an empty value
      // VLESS checks, in order.
      {"vless://not-a-uuid@host?type=ws", kBadUuid},
      {"vless://@host?" + kReality, kBadUuid},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b3081@host?" + kReality, kBadUuid},
      {"vless://b831381d-6324-4d53-ad4f-8cda48b308111@host?" + kReality, kBadUuid},
      {"vless://b831381d_6324-4d53-ad4f-8cda48b30811@host?" + kReality, kBadUuid},
      {"vless://g831381d-6324-4d53-ad4f-8cda48b30811@host?" + kReality, kBadUuid},
      {"vless://B831381D-6324-4D53-AD4F-8CDA48B30811@host?" + kReality,
       "uuid=b831381d-6324-4d53-ad4f-8cda48b30811"},
      {vless("host", "type=WS&" + kReality),
       "такой тип ссылки пока не поддерживается: type=WS. Поддерживается type=tcp (это обычный вариант с Reality)"},
      {vless("host", "type=&" + kReality),
       "такой тип ссылки пока не поддерживается: type=. Поддерживается type=tcp (это обычный вариант с Reality)"},
      {vless("host", "type=TCP&" + kReality), "vless server=host"},
      {vless("host", "pbk=" + kKey + "&sni=a"), vless_security("none")},
      {vless("host", "security=&pbk=" + kKey + "&sni=a"), vless_security("")},
      {vless("host", "security=XTLS&pbk=" + kKey + "&sni=a"), vless_security("xtls")},
      {vless("host", "security=TLS&pbk=" + kKey + "&sni=a"),
       "такой тип ссылки пока не поддерживается: security=tls (без Reality). Нужна ссылка с security=reality"},
      {vless("host", "security=REALITY&pbk=" + kKey + "&sni=a"), "vless server=host"},
      {vless("host", kReality + "&encryption=aes-128-gcm"),
       "такой тип ссылки пока не поддерживается: encryption=aes-128-gcm"},
      {vless("host", kReality + "&encryption=NONE&encryption=aes"), "vless server=host"},
      {vless("host", kReality + "&encryption="), "vless server=host"},
      {vless("host", kReality + "&headerType=http"), "такой тип ссылки пока не поддерживается: headerType=http"},
      {vless("host", kReality + "&headertype=None"), "vless server=host"},
      {vless("host", kReality + "&flow=XTLS-RPRX-VISION"),
       "режим flow=XTLS-RPRX-VISION пока не поддерживается. Поддерживается xtls-rprx-vision или пустой"},
      {vless("host", kReality + "&flow=xtls-rprx-vision-udp443"),
       "режим flow=xtls-rprx-vision-udp443 пока не поддерживается. Поддерживается xtls-rprx-vision или пустой"},
      {vless("host", kReality + "&flow="), "flow= pbk="},
      {vless("host", kReality), "flow= pbk="},
      {vless("host", kReality + "&flow=xtls-rprx-vision"), "flow=xtls-rprx-vision pbk="},
      {vless("host", "security=reality&sni=a"),
       "в ссылке нет открытого ключа сервера (параметр pbk) — без него Reality не работает"},
      {vless("host", "security=reality&pbk=&sni=a"),
       "в ссылке нет открытого ключа сервера (параметр pbk) — без него Reality не работает"},
      {vless("host", "security=reality&sni=a&pbk=" + kKey.substr(1)), kBadKey},
      {vless("host", "security=reality&sni=a&pbk=" + kKey + "A"), kBadKey},
      {vless("host", "security=reality&sni=a&pbk=" + kKey.substr(1) + "="), kBadKey},
      {vless("host", "security=reality&sni=a&pbk=" + kKey.substr(1) + "+"), kBadKey},
      {vless("host", "security=reality&sni=a&pbk=-_" + kKey.substr(2)), "pbk=-_" + kKey.substr(2)},
      {vless("host", kReality + "&sid=abc"), kBadSid},
      {vless("host", kReality + "&sid=zz"), kBadSid},
      {vless("host", kReality + "&sid=0123456789abcdef01"), kBadSid},
      {vless("host", kReality + "&sid=0123456789ABCDEF"), "sid=0123456789ABCDEF"},
      {vless("host", kReality + "&sid=ab"), "sid=ab fp="},
      {vless("host", kReality + "&sid="), "sid= fp=chrome"},
      {vless("host", "security=reality&pbk=" + kKey), kNoSni},
      {vless("host", "security=reality&pbk=" + kKey + "&sni="), kNoSni},
      {vless("host", kReality), "fp=chrome"},
      {vless("host", kReality + "&fp="), "fp=chrome"},
      {vless("host", kReality + "&fp=Firefox"), "fp=Firefox"},
      // Trojan checks, in order.
      {"trojan://pw@host?type=grpc",
       "такой тип ссылки пока не поддерживается: type=grpc. Поддерживается type=tcp"},
      {"trojan://@host?type=grpc",
       "такой тип ссылки пока не поддерживается: type=grpc. Поддерживается type=tcp"},
      {"trojan://pw@host?type=Tcp&security=TLS", "trojan server=host"},
      {"trojan://pw@host?security=none", trojan_security("none")},
      {"trojan://pw@host?security=REALITY", trojan_security("REALITY")},
      {"trojan://pw@host?security=", trojan_security("")},
      {"trojan://@host:443", "в ссылке нет пароля (часть между trojan:// и @)"},
      {"trojan://pw@host?sni=host", "sni=-"},
      {"trojan://pw@host?sni=HOST", "sni=HOST"},  // compared byte for byte
      {"trojan://pw@host?sni=", "sni=-"},
      {"trojan://pw@host?peer=cdn.example", "sni=cdn.example"},
      {"trojan://pw@host?sni=&peer=cdn.example", "sni=-"},  // an sni pair, even empty, wins
      {"trojan://pw@host?peer=cdn.example&sni=front.example", "sni=front.example"},
  };
  // VLESS rows lowercase the uuid and check it before type. A missing security reads as none, and
  // XTLS is reported lowercased. flow must be exactly xtls-rprx-vision or empty. pbk needs 43
  // base64url characters. sid accepts "ab" and sixteen hex digits but refuses "abc". A missing or
  // empty fp becomes chrome. Trojan rows check type, then security=tls, then the password. An sni
  // equal to the host is dropped, and peer serves only when no sni pair exists.
  return all;
}

TEST(Links, RefusalsAndAcceptedForms) {
  for (const Case& c : cases()) {
    // Refusals must match word for word, while accepted results only need to contain the row's
    // expected piece.
    const links::Parsed parsed = links::parse(c.link);
    if (std::holds_alternative<Failure>(parsed))
      EXPECT_EQ(describe(parsed), c.want) << c.link;
    else
      EXPECT_THAT(describe(parsed), HasSubstr(c.want)) << c.link;
  }
}

TEST(Links, FullVlessLink) {
  // Uses every parameter at once, with a "/" before "?", an uppercase uuid to be lowercased and a
  // percent-encoded name in the fragment.
  const std::string link = "vless://B831381D-6324-4d53-ad4f-8cda48b30811@vpn.example.net:8443/"
                           "?type=tcp&security=reality&encryption=none&headerType=none&flow=xtls-rprx-vision"
                           "&pbk=" + kKey + "&sid=6ba85179e30d4fc2&sni=www.example.org&fp=firefox&spx=%2Fpath"
                           "#%D0%A4%D0%B8%D0%BD%D0%BB%D1%8F%D0%BD%D0%B4%D0%B8%D1%8F";
  const links::Parsed parsed = links::parse(link);
  ASSERT_TRUE(std::holds_alternative<links::VlessLink>(parsed)) << describe(parsed);
  const auto& v = std::get<links::VlessLink>(parsed);
  VlessCfg want;
  want.server = "vpn.example.net";
  want.port = 8443;
  want.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  want.flow = "xtls-rprx-vision";
  want.sni = "www.example.org";
  want.public_key = kKey;
  want.short_id = "6ba85179e30d4fc2";
  want.fingerprint = "firefox";
  want.spider_x = "/path";
  EXPECT_EQ(v.settings, want);
  EXPECT_EQ(v.name, "Финляндия");
}

TEST(Links, FullTrojanLink) {
  const links::Parsed parsed =
      links::parse("trojan://s3cr%65t@pw@tunnel.example.net:8443?security=tls&type=tcp&sni=cdn.example.com#DE-1");
  ASSERT_TRUE(std::holds_alternative<links::TrojanLink>(parsed)) << describe(parsed);
  const auto& t = std::get<links::TrojanLink>(parsed);
  TrojanCfg want;
  want.server = "tunnel.example.net";
  want.port = 8443;
  want.password = "s3cret@pw";
  want.sni = "cdn.example.com";
  EXPECT_EQ(t.settings, want);
  EXPECT_EQ(t.name, "DE-1");
}

// Each link holds the secret where the password or uuid goes and fails on the port, type, host,
// uuid or an unclosed bracket. None of the refusal texts may echo it back.
TEST(Links, RefusalsNeverRepeatTheSecret) {
  const std::string secret = "TopSecretPassword";
  for (const std::string& link :
       {"trojan://" + secret + "@host:0", "trojan://" + secret + "@host?type=ws", "trojan://" + secret + "@:1",
        "vless://" + secret + "@host?" + kReality, "trojan://" + secret + "@[::1"}) {
    const links::Parsed parsed = links::parse(link);
    ASSERT_TRUE(std::holds_alternative<Failure>(parsed)) << link;
    EXPECT_THAT(std::get<Failure>(parsed).text, ::testing::Not(HasSubstr(secret))) << link;
  }
}

}  // namespace
