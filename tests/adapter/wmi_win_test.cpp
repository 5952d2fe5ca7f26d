// The WMI backend against the WMI service that runs the test. The listing case needs an adapter of
// known MAC address in a network namespace that the test run made (ZANDREL_TEST_ADAPTER_MAC), since
// the service lists the adapters of the namespace it runs in.

#include "adapter/network_helper.h"
#include "adapter/wmi.h"
#include "adapter/wmi_win_detail.h"

// Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <wbemidl.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::test {
namespace {

using wmi::WmiError;
using wmi::win_detail::Variant;

// Wine's ntdll.dll exports wine_get_version and the one of Windows does not. The module is loaded
// in every process, so asking for its handle is enough.
bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 7f can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// --- How method arguments are built ----------------------------------------------------------------

TEST(WmiArguments, TextArraysHoldTheTextsInOrder) {
    // The empty text must stay an element of its own, and the empty list must still give an array,
    // one with no elements. The last case takes two and three byte UTF-8 characters through the
    // round trip.
    const std::vector<std::vector<std::string>> cases = {
        {"192.168.0.254"},
        {"10.0.0.1", "255.255.255.0", ""},
        {},
        {"caf\xc3\xa9 \xe4\xb8\xad"},
    };
    for (const auto& texts : cases) {
        Variant value;
        wmi::win_detail::make_text_array(texts, value);
        // Asserted first, because parray has a meaning only when the variant holds an array.
        ASSERT_EQ(value.value.vt, VT_ARRAY | VT_BSTR);
        ASSERT_EQ(SafeArrayGetDim(value.value.parray), 1u);
        // Starts at -1 so that a failed query cannot pass for a lower bound of 0.
        LONG lower_bound = -1;
        SafeArrayGetLBound(value.value.parray, 1, &lower_bound);
        EXPECT_EQ(lower_bound, 0);
        EXPECT_EQ(wmi::win_detail::texts_of(value.value), texts);
    }
    // The BSTR of a text outside ASCII is UTF-16.
    Variant value;
    // Looks at the stored element directly: a round trip through texts_of alone would not notice
    // two conversions that are wrong in the same way.
    wmi::win_detail::make_text_array({"\xc3\xa9"}, value);
    LONG index = 0;
    BSTR element = nullptr;
    ASSERT_EQ(SafeArrayGetElement(value.value.parray, &index, &element), S_OK);
    EXPECT_EQ(std::wstring(element, SysStringLen(element)), L"\u00e9");
    // SafeArrayGetElement hands out a copy of the string, which the caller has to free.
    SysFreeString(element);

    // One text that is not valid UTF-8 makes the whole call fail, even though the text before it
    // is fine.
    EXPECT_THROW(wmi::win_detail::make_text_array({"ok", "\xff"}, value), WmiError);
}

TEST(WmiArguments, ReturnValueIsTheNumberWhateverItsWidth) {
    struct Case {
        VARTYPE type;
        LONG number;
        std::uint32_t expected;
    };
    // A signed -1 keeps its bits and is expected as ffffffff, so a negative number can never look
    // like the success value 0.
    for (const Case& c :
         {Case{VT_I4, 0, 0}, Case{VT_I4, 1, 1}, Case{VT_I4, 70, 70}, Case{VT_I4, -1, 0xffffffffu},
          Case{VT_UI4, 91, 91}, Case{VT_I2, 66, 66}, Case{VT_UI1, 64, 64}}) {
        Variant value;
        value.value.vt = VT_I4;
        value.value.lVal = c.number;
        // Each number is first stored as VT_I4 and then converted in place to the type under test,
        // which spares a separate union member for every width.
        ASSERT_EQ(VariantChangeType(&value.value, &value.value, 0, c.type), S_OK) << c.type;
        EXPECT_EQ(wmi::win_detail::return_value_of(value.value), c.expected) << c.type;
    }
    Variant none;
    none.value.vt = VT_NULL;
    EXPECT_THROW(wmi::win_detail::return_value_of(none.value), WmiError);
    Variant text;
    text.value.vt = VT_BSTR;
    // The text "0" could be converted to a number, but it must be refused and not be taken for a
    // successful return value.
    text.value.bstrVal = SysAllocString(L"0");
    EXPECT_THROW(wmi::win_detail::return_value_of(text.value), WmiError);
}

// Stands in for a method's input signature and for the instance it spawns, recording what is put into
// it; every other operation is refused. Its lifetime belongs to the test, which checks the references.
class RecordingObject final : public IWbemClassObject {
public:
    // In the initializer the name inside the parentheses means the argument, which hides the
    // member of the same name.
    explicit RecordingObject(std::vector<std::wstring> parameters)
        : parameters(std::move(parameters)) {}

    // Accepted parameters in the order of the Put calls. Refused ones leave no entry.
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> puts;
    // Owned by this object and not by the reference count, so the test can still inspect it after
    // the code under test has released it. A second SpawnInstance would destroy the first spawned
    // object.
    std::unique_ptr<RecordingObject> spawned;
    // Starts at 0, not at 1 as for a usual COM object, because the owner holds no counted
    // reference. A count of 0 at the end means that every AddRef was matched by a Release.
    ULONG references = 0;

    // Follows the COM rules: a pointer handed out carries a reference of its own, and an unknown
    // interface sets the result to null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IWbemClassObject) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching 0 deletes nothing, since the object lives on the stack of the test or in `spawned`.
    // The counter is a plain one, meant for use from one thread.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    // Accepts only what a text array parameter allows: a known name, then a one-dimensional BSTR
    // array that starts at index 0. Each check returns before anything is recorded.
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
        if (std::find(parameters.begin(), parameters.end(), name) == parameters.end())
            return static_cast<HRESULT>(WBEM_E_NOT_FOUND);
        if (value == nullptr || value->vt != (VT_ARRAY | VT_BSTR) || SafeArrayGetDim(value->parray) != 1)
            return static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH);
        // An empty array has the upper bound -1, so the loop below does not run and an empty list
        // is recorded. Two texts give the bounds 0 and 1.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(value->parray, 1, &lower);
        SafeArrayGetUBound(value->parray, 1, &upper);
        if (lower != 0)
            return static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH);
        std::vector<std::wstring> texts;
        for (LONG i = 0; i <= upper; ++i) {
            BSTR text = nullptr;
            SafeArrayGetElement(value->parray, &i, &text);
            texts.emplace_back(text, SysStringLen(text));
            SysFreeString(text);
        }
        puts.emplace_back(name, texts);
        return S_OK;
    }
    // The new object knows the same parameter names, so Put on it accepts what the signature
    // declares. It is returned with one reference, which the caller has to release.
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject** out) override {
        spawned = std::make_unique<RecordingObject>(parameters);
        spawned->AddRef();
        *out = spawned.get();
        return S_OK;
    }

    // This and the operations after it fail on purpose: if the code under test began to use one of
    // them, it would get an error and not a made-up success.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR, LONG, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

private:
    // The names that Put accepts, compared exactly and including letter case.
    std::vector<std::wstring> parameters;
};

TEST(WmiArguments, InputParametersOfTheThreeMethods) {
    using Puts = std::vector<std::pair<std::wstring, std::vector<std::wstring>>>;
    struct Case {
        std::string method;
        std::vector<std::wstring> parameters;
        std::vector<wmi::MethodArgument> arguments;
        Puts expected;
    };
    // GatewayCostMetric is declared by the second signature but not passed, and it must not turn
    // up among the expected entries: only given arguments are put.
    const std::vector<Case> cases = {
        {"EnableStatic",
         {L"IPAddress", L"SubnetMask"},
         {{"IPAddress", {"123.123.123.123"}}, {"SubnetMask", {"255.255.255.0"}}},
         {{L"IPAddress", {L"123.123.123.123"}}, {L"SubnetMask", {L"255.255.255.0"}}}},
        {"SetGateways",
         {L"DefaultIPGateway", L"GatewayCostMetric"},
         {{"DefaultIPGateway", {"127.0.0.1"}}},
         {{L"DefaultIPGateway", {L"127.0.0.1"}}}},
    };
    for (const Case& c : cases) {
        RecordingObject signature(c.parameters);
        {
            // Lives in an inner block so that its destructor gives up the reference before the
            // count is checked. The count goes from 0 to 1 in SpawnInstance and back to 0 at the
            // end of the block.
            wmi::win_detail::ComPtr<IWbemClassObject> in;
            wmi::win_detail::prepare_in_parameters(&signature, c.method, c.arguments, in);
            // Must stop the test here, as the checks below dereference the spawned object.
            ASSERT_TRUE(signature.spawned) << c.method;
            EXPECT_EQ(in.get(), signature.spawned.get());
            EXPECT_TRUE(signature.puts.empty()) << "the signature itself stays untouched";
            EXPECT_EQ(signature.spawned->puts, c.expected) << c.method;
        }
        EXPECT_EQ(signature.spawned->references, 0u) << c.method << ": the parameters were not released";
    }

    // EnableDHCP has no input signature and is called without parameters.
    wmi::win_detail::ComPtr<IWbemClassObject> none;
    // Without a signature, an empty argument list gives a null object. Arguments that have nowhere
    // to go are an error and are not dropped silently.
    wmi::win_detail::prepare_in_parameters(nullptr, "EnableDHCP", {}, none);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_THROW(
        wmi::win_detail::prepare_in_parameters(nullptr, "EnableDHCP", {{"IPAddress", {"1.2.3.4"}}}, none),
        WmiError);

    // A parameter the signature does not have is refused by the service: an error, not a result.
    RecordingObject signature({L"IPAddress"});
    {
        // IPAddress is accepted before Mask is refused, so the exception leaves a spawned object
        // that is already half filled. Its reference must be released on this path as well.
        wmi::win_detail::ComPtr<IWbemClassObject> in;
        EXPECT_THROW(
            wmi::win_detail::prepare_in_parameters(&signature, "EnableStatic",
                                                   {{"IPAddress", {"1.2.3.4"}}, {"Mask", {"255.0.0.0"}}}, in),
            WmiError);
    }
    EXPECT_EQ(signature.spawned->references, 0u);
}

// --- Listing and lookup through the adapter operations ---------------------------------------------

TEST(WmiAdapters, ListingShowsTheNamespacesAdapterByItsMac) {
    const char* mac_env = std::getenv("ZANDREL_TEST_ADAPTER_MAC");
    if (mac_env == nullptr)
        GTEST_SKIP() << "needs ZANDREL_TEST_ADAPTER_MAC, an adapter in a namespace of the test run";

    // Providers differ in the letter case of MACAddress; the program keeps whatever text it is given.
    const std::vector<NetworkAdapterConfiguration> all = get_network_interfaces();
    // Letter case is ignored only here, to find the adapter whichever way the provider writes it.
    // The lookups below use the exact text from the listing.
    const auto listed = std::find_if(all.begin(), all.end(), [&](const auto& c) {
        return c.MACAddress && lower(*c.MACAddress) == lower(mac_env);
    });
    ASSERT_NE(listed, all.end()) << "no configuration with MACAddress " << mac_env << " among " << all.size();
    const std::string mac = *listed->MACAddress;
    // Picks the case that the listed text does not have: 0a:1b becomes 0A:1B, and any text with a
    // capital becomes lower case. This presumes an address with at least one letter, as digits
    // look the same in both cases.
    const std::string other_case = mac == lower(mac) ? upper(mac) : lower(mac);
    EXPECT_FALSE(listed->Description.empty());
    EXPECT_TRUE(listed->instance);

    const std::optional<NetworkAdapterConfiguration> found = get_network_interface(mac);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Description, listed->Description);

    // MAC texts are compared exactly: the same address in the other letter case is another text, and
    // no method is called for it.
    EXPECT_EQ(get_network_interface(other_case), std::nullopt);
    // Covers both forms of the call, with a static address and with the MAC address alone. An
    // unknown MAC address is reported as false and not as an exception.
    EXPECT_FALSE(set_network_address(other_case, "123.123.123.123", "255.255.255.0", "127.0.0.1"));
    EXPECT_FALSE(set_network_address(other_case));
}

TEST(WmiAdapters, PropertiesAndErrorsOfTheService) {
    const wmi::Connection connection = wmi::connect();
    const std::vector<wmi::Instance> instances =
        wmi::list_instances(connection, wmi::ADAPTER_CONFIGURATION_CLASS);
    // Has to be an ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(instances.empty());
    // Instances outlive the connection object they came from.
    const wmi::Instance first = instances.front();
    EXPECT_TRUE(wmi::read_property(first, "Description"));
    // An unknown property is an error of the service and not an empty result. The next line
    // expects the same for an instance that was never listed.
    EXPECT_THROW(wmi::read_property(first, "NoSuchProperty"), WmiError);
    EXPECT_THROW(wmi::read_property(wmi::Instance(), "Description"), WmiError);
}

// Wine's provider has no methods for this class (GetMethod answers WBEM_E_NOT_FOUND): a refusal of
// the service itself, which must reach the caller as an error rather than as a result.
TEST(WmiAdapters, RefusedMethodCallIsAnError) {
    const char* mac_env = std::getenv("ZANDREL_TEST_ADAPTER_MAC");
    // Both conditions are needed: outside Wine the call might be carried out and really change the
    // adapter, and without the variable there is no adapter meant for the test.
    if (!running_under_wine() || mac_env == nullptr)
        GTEST_SKIP()
            << "only where the provider refuses the methods: under Wine, in a namespace of the test run";
    const std::vector<NetworkAdapterConfiguration> all = get_network_interfaces();
    const auto listed = std::find_if(all.begin(), all.end(), [&](const auto& c) {
        return c.MACAddress && lower(*c.MACAddress) == lower(mac_env);
    });
    ASSERT_NE(listed, all.end());
    // Written as try and catch, not as EXPECT_THROW, because the message is examined too.
    try {
        set_network_address(*listed->MACAddress, "123.123.123.123", "255.255.255.0", "127.0.0.1");
        FAIL() << "the refused call gave a result";
    } catch (const WmiError& e) {
        // 0x80041002 is the number of WBEM_E_NOT_FOUND. The message has to carry it so that the
        // cause of the refusal is not lost on the way to the caller.
        EXPECT_NE(std::string(e.what()).find("0x80041002"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace zandrel::test
