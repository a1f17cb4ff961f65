#include "platform/firewall.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <thread>

#include "platform/win32/wide.h"

namespace platform {

namespace {

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const std::string& s) : b(SysAllocString(wide::from_utf8(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  std::string text() const { return b ? wide::to_utf8(b).value_or(std::string()) : std::string(); }
};

std::string hresult_text(HRESULT hr) { return wide::system_error_text(static_cast<DWORD>(hr)); }

// COM on a thread of its own, so that no other thread's apartment is touched.
template <class F>
auto in_com_thread(F work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  std::thread([&] {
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

Result<void> open_rules(Com<INetFwRules>& rules) {
  Com<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(policy.put()));
  if (FAILED(hr)) return fail(hresult_text(hr));
  hr = policy->get_Rules(rules.put());
  if (FAILED(hr) || !rules.p) return fail(hresult_text(hr));
  return {};
}

FirewallRule read_rule(INetFwRule* rule) {
  FirewallRule out;
  Bstr name, program, description;
  rule->get_Name(&name.b);
  rule->get_ApplicationName(&program.b);
  rule->get_Description(&description.b);
  out.name = name.text();
  out.program = program.text();
  out.description = description.text();
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
  rule->get_Direction(&direction);
  out.inbound = direction == NET_FW_RULE_DIR_IN;
  LONG protocol = kFirewallProtocolAny;
  rule->get_Protocol(&protocol);
  out.protocol = static_cast<int>(protocol);
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  rule->get_Action(&action);
  out.allow = action == NET_FW_ACTION_ALLOW;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  rule->get_Enabled(&enabled);
  out.enabled = enabled != VARIANT_FALSE;
  return out;
}

}  // namespace

bool has_firewall() { return true; }

Result<std::vector<FirewallRule>> firewall_rules_named(std::string_view name) {
  const std::string wanted(name);
  return in_com_thread([&]() -> Result<std::vector<FirewallRule>> {
    Com<INetFwRules> rules;
    if (auto opened = open_rules(rules); !opened) return fail(opened.error());
    Com<IUnknown> enumerator_unknown;
    HRESULT hr = rules->get__NewEnum(enumerator_unknown.put());
    if (FAILED(hr) || !enumerator_unknown.p) return fail(hresult_text(hr));
    Com<IEnumVARIANT> enumerator;
    hr = enumerator_unknown->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(enumerator.put()));
    if (FAILED(hr)) return fail(hresult_text(hr));
    std::vector<FirewallRule> found;
    for (;;) {
      VARIANT item;
      VariantInit(&item);
      ULONG fetched = 0;
      if (enumerator->Next(1, &item, &fetched) != S_OK || fetched == 0) break;
      Com<INetFwRule> rule;
      if (item.vt == VT_DISPATCH && item.pdispVal &&
          SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.put())))) {
        FirewallRule r = read_rule(rule.p);
        if (r.name == wanted) found.push_back(std::move(r));
      }
      VariantClear(&item);
    }
    return found;
  });
}

Result<void> add_firewall_rule(const FirewallRule& wanted) {
  return in_com_thread([&]() -> Result<void> {
    Com<INetFwRules> rules;
    if (auto opened = open_rules(rules); !opened) return fail(opened.error());
    Com<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                  reinterpret_cast<void**>(rule.put()));
    if (FAILED(hr)) return fail(hresult_text(hr));
    const Bstr name(wanted.name), program(wanted.program), description(wanted.description);
    rule->put_Name(name.b);
    rule->put_Description(description.b);
    if (!wanted.program.empty()) rule->put_ApplicationName(program.b);
    rule->put_Protocol(wanted.protocol);
    rule->put_Direction(wanted.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT);
    rule->put_Action(wanted.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK);
    rule->put_Profiles(NET_FW_PROFILE2_ALL);
    rule->put_Enabled(wanted.enabled ? VARIANT_TRUE : VARIANT_FALSE);
    hr = rules->Add(rule.p);
    if (FAILED(hr)) return fail(hresult_text(hr));
    return {};
  });
}

}  // namespace platform
