/*
 * Reads and changes the Windows Firewall policy through its COM interfaces. read_firewall,
 * add_firewall_rule and update_firewall_rules each run their work through in_com_thread, which
 * starts a fresh thread with COM initialized and waits for it to finish. Each of them opens the
 * policy object, then its rule collection, and then reads, adds or rewrites rules. The Com and
 * Bstr holders release interface pointers and strings when they leave scope, so the early returns
 * free everything. apply writes a FirewallRule's settings onto a rule object and is shared by the
 * add path and the update path.
 */
#include "platform/firewall.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <optional>
#include <thread>

#include "platform/win32/wide.h"

namespace platform {

namespace {

// Owns one interface pointer and releases it on destruction; copying is deleted so the release
// happens once. put() hands out the slot for an out-parameter without releasing what is already
// there, so it is only called on an empty holder.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// Owns one BSTR and frees it on destruction. text() returns an empty string when the wide text
// cannot be converted to UTF-8.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const std::string& s) : b(SysAllocString(wide::from_utf8(s).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
  std::wstring wide_text() const { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
  std::string text() const { return wide::to_utf8(wide_text()).value_or(std::string()); }
};

// The HRESULT's bits are passed unchanged as a DWORD to the system message lookup.
std::string hresult_text(HRESULT hr) { return wide::system_error_text(static_cast<DWORD>(hr)); }

// COM on a thread of its own, so that no other thread's apartment is touched.
template <class F>
auto in_com_thread(F work) -> decltype(work()) {
  // The result is an optional because it is filled only inside the thread and its type may lack a
  // default constructor. The join finishes the thread before the optional is read, so the
  // by-reference capture stays valid.
  std::optional<decltype(work())> result;
  std::thread([&] {
    // CoUninitialize is called only after an initialization that succeeded, so a failed start
    // leaves nothing to undo.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init)) {
      result.emplace(fail(hresult_text(init)));
      return;
    }
    result.emplace(work());
    CoUninitialize();
  }).join();
  return std::move(*result);
}

// Success needs both a success code and a non-null pointer.
Result<void> open_policy(Com<INetFwPolicy2>& policy) {
  const HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                      __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.put()));
  if (FAILED(hr) || !policy.p) return fail(hresult_text(hr));
  return {};
}

Result<void> open_rules(INetFwPolicy2* policy, Com<INetFwRules>& rules) {
  const HRESULT hr = policy->get_Rules(rules.put());
  if (FAILED(hr) || !rules.p) return fail(hresult_text(hr));
  return {};
}

// Rules name programs as they were typed, "%ProgramFiles%\..." included.
std::wstring expanded(const std::wstring& path) {
  if (path.find(L'%') == std::wstring::npos) return path;
  // The first call, with no buffer, returns the length including the terminating zero. For
  // example, an expansion of 16 characters gives n = 17, and out is then cut to written - 1 = 16.
  // Any failure returns the path as it was typed.
  const DWORD n = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD written = ExpandEnvironmentStringsW(path.c_str(), out.data(), n);
  if (written == 0 || written > n) return path;
  out.resize(written - 1);
  return out;
}

// The return values of the getters are not checked. A field that cannot be read keeps its starting
// value: an empty string, inbound, any protocol, all profiles, block or disabled. The program path
// is expanded so that it compares equal to plain paths.
FirewallRule read_rule(INetFwRule* rule) {
  FirewallRule out;
  Bstr name, program, service, ports, description;
  rule->get_Name(&name.b);
  rule->get_ApplicationName(&program.b);
  rule->get_ServiceName(&service.b);
  rule->get_LocalPorts(&ports.b);
  rule->get_Description(&description.b);
  out.name = name.text();
  out.program = wide::to_utf8(expanded(program.wide_text())).value_or(std::string());
  out.service = service.text();
  out.local_ports = ports.text();
  out.description = description.text();
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
  rule->get_Direction(&direction);
  out.inbound = direction == NET_FW_RULE_DIR_IN;
  LONG protocol = kFirewallProtocolAny;
  rule->get_Protocol(&protocol);
  out.protocol = static_cast<int>(protocol);
  LONG profiles = static_cast<LONG>(kProfilesAll);
  rule->get_Profiles(&profiles);
  out.profiles = static_cast<std::uint32_t>(profiles);
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  rule->get_Action(&action);
  out.allow = action == NET_FW_ACTION_ALLOW;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  rule->get_Enabled(&enabled);
  out.enabled = enabled != VARIANT_FALSE;
  return out;
}

// Calls `each` with every rule of the collection.
template <class F>
Result<void> for_each_rule(INetFwRules* rules, F each) {
  // Rules are fetched one at a time. Any result other than S_OK ends the walk, whether it marks
  // the end of the collection or an error. Items that are not INetFwRule objects are skipped.
  // VariantClear drops the item's reference on each round.
  Com<IUnknown> enumerator_unknown;
  HRESULT hr = rules->get__NewEnum(enumerator_unknown.put());
  if (FAILED(hr) || !enumerator_unknown.p) return fail(hresult_text(hr));
  Com<IEnumVARIANT> enumerator;
  hr = enumerator_unknown->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(enumerator.put()));
  if (FAILED(hr)) return fail(hresult_text(hr));
  for (;;) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    if (enumerator->Next(1, &item, &fetched) != S_OK || fetched == 0) break;
    Com<INetFwRule> rule;
    if (item.vt == VT_DISPATCH && item.pdispVal &&
        SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.put()))))
      each(rule.p);
    VariantClear(&item);
  }
  return {};
}

// Protocol before ports: a rule for any protocol takes no ports.
Result<void> apply(INetFwRule* rule, const FirewallRule& wanted) {
  const Bstr description(wanted.description);
  // An empty port list is sent as "*".
  const Bstr ports(wanted.local_ports.empty() ? std::string("*") : wanted.local_ports);
  HRESULT hr = rule->put_Protocol(wanted.protocol);
  if (SUCCEEDED(hr) && wanted.protocol != kFirewallProtocolAny) hr = rule->put_LocalPorts(ports.b);
  if (SUCCEEDED(hr)) hr = rule->put_Direction(wanted.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT);
  if (SUCCEEDED(hr)) hr = rule->put_Action(wanted.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK);
  if (SUCCEEDED(hr)) hr = rule->put_Profiles(static_cast<LONG>(wanted.profiles));
  if (SUCCEEDED(hr)) hr = rule->put_Description(description.b);
  if (SUCCEEDED(hr)) hr = rule->put_Enabled(wanted.enabled ? VARIANT_TRUE : VARIANT_FALSE);
  if (FAILED(hr)) return fail(hresult_text(hr));
  return {};
}

// Compares ordinally and ignores case (the TRUE flag). Both lengths are passed explicitly, so no
// terminating zero is relied on.
bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

// A firewall is reported as present on this platform without asking the system.
bool has_firewall() { return true; }

Result<FirewallFacts> read_firewall() {
  return in_com_thread([&]() -> Result<FirewallFacts> {
    Com<INetFwPolicy2> policy;
    if (auto opened = open_policy(policy); !opened) return fail(opened.error());
    FirewallFacts facts;
    LONG current = 0;
    HRESULT hr = policy->get_CurrentProfileTypes(&current);
    if (FAILED(hr)) return fail(hresult_text(hr));
    facts.current_profiles = static_cast<std::uint32_t>(current);
    for (const auto type : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
      FirewallProfile profile;
      profile.type = static_cast<std::uint32_t>(type);
      VARIANT_BOOL on = VARIANT_TRUE, block_all = VARIANT_FALSE;
      NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
      // A value that cannot be read keeps the stricter default.
      policy->get_FirewallEnabled(type, &on);
      policy->get_BlockAllInboundTraffic(type, &block_all);
      policy->get_DefaultInboundAction(type, &inbound);
      profile.enabled = on != VARIANT_FALSE;
      profile.block_all_inbound = block_all != VARIANT_FALSE;
      profile.inbound_allowed_by_default = inbound == NET_FW_ACTION_ALLOW;
      facts.profiles.push_back(profile);
    }
    // Any other modify state, or a failed read, leaves local_policy as FirewallFacts constructs
    // it.
    NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
    if (SUCCEEDED(policy->get_LocalPolicyModifyState(&modify))) {
      if (modify == NET_FW_MODIFY_STATE_GP_OVERRIDE) facts.local_policy = LocalPolicy::OverriddenByGroupPolicy;
      if (modify == NET_FW_MODIFY_STATE_INBOUND_BLOCKED) facts.local_policy = LocalPolicy::InboundBlockedByGroupPolicy;
    }
    Com<INetFwRules> rules;
    if (auto opened = open_rules(policy.p, rules); !opened) return fail(opened.error());
    // Rules whose fields cannot be read are still listed, with their default values.
    auto walked = for_each_rule(rules.p, [&](INetFwRule* rule) { facts.rules.push_back(read_rule(rule)); });
    if (!walked) return fail(walked.error());
    return facts;
  });
}

Result<void> add_firewall_rule(const FirewallRule& wanted) {
  // The rule is added to the collection only after its name, program and every setting have been
  // written, so an error before Add leaves the policy untouched. An empty program leaves
  // ApplicationName unset.
  return in_com_thread([&]() -> Result<void> {
    Com<INetFwPolicy2> policy;
    if (auto opened = open_policy(policy); !opened) return fail(opened.error());
    Com<INetFwRules> rules;
    if (auto opened = open_rules(policy.p, rules); !opened) return fail(opened.error());
    Com<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                  reinterpret_cast<void**>(rule.put()));
    if (FAILED(hr) || !rule.p) return fail(hresult_text(hr));
    const Bstr name(wanted.name), program(wanted.program);
    hr = rule->put_Name(name.b);
    if (SUCCEEDED(hr) && !wanted.program.empty()) hr = rule->put_ApplicationName(program.b);
    if (FAILED(hr)) return fail(hresult_text(hr));
    if (auto set = apply(rule.p, wanted); !set) return set;
    hr = rules->Add(rule.p);
    if (FAILED(hr)) return fail(hresult_text(hr));
    return {};
  });
}

// A rule matches when its name is exactly equal, its expanded program equals wanted.program (case
// ignored), and its protocol is the same. wanted.program itself is not expanded. Every match is
// rewritten, and the count of changed rules is returned; no match gives 0.
Result<int> update_firewall_rules(const FirewallRule& wanted) {
  return in_com_thread([&]() -> Result<int> {
    Com<INetFwPolicy2> policy;
    if (auto opened = open_policy(policy); !opened) return fail(opened.error());
    Com<INetFwRules> rules;
    if (auto opened = open_rules(policy.p, rules); !opened) return fail(opened.error());
    const std::wstring name = wide::from_utf8(wanted.name);
    const std::wstring program = wide::from_utf8(wanted.program);
    int changed = 0;
    std::optional<std::string> failure;
    auto walked = for_each_rule(rules.p, [&](INetFwRule* rule) {
      Bstr rule_name, rule_program;
      LONG protocol = 0;
      rule->get_Name(&rule_name.b);
      rule->get_ApplicationName(&rule_program.b);
      rule->get_Protocol(&protocol);
      if (rule_name.wide_text() != name || !same_path(expanded(rule_program.wide_text()), program) ||
          protocol != wanted.protocol)
        return;
      // A rule object of the collection writes through to the policy.
      if (auto set = apply(rule, wanted); set)
        ++changed;
      else if (!failure)
        failure = set.error();
    });
    if (!walked) return fail(walked.error());
    // A failure counts only when nothing changed. For example, three matches with one failure
    // return 2, while three failures return the first error.
    if (failure && changed == 0) return fail(*failure);
    return changed;
  });
}

}  // namespace platform
