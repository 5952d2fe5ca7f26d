// The configuration service on Windows: WMI through COM, namespace ROOT\CIMV2 of the local computer.
// Every connection initializes COM on the calling thread (the GUI thread, which Qt may have made a
// single-threaded apartment already) and keeps it initialized while any of its instances lives.

#include "adapter/win_text.h"
#include "adapter/wmi.h"
#include "adapter/wmi_win_detail.h"

// Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
// clang-format on

#include <string>
#include <utility>

namespace zandrel::wmi {
namespace {

// Adapter configurations are listed, read and changed here through COM calls to WMI, and a failed
// call that leaves no usable result becomes a WmiError. A caller starts with connect, passes the
// connection to list_instances, and hands each resulting instance to the property readers or to
// call_method. Instances share their connection's state through a shared_ptr, so COM and the
// service outlive the last of them. Texts cross the border twice: arguments go from UTF-8 to BSTRs
// and text arrays, results come back out of VARIANTs. Small owning wrappers free every COM
// resource, also when an exception cuts a call short.
class Bstr {
public:
    explicit Bstr(const std::wstring& text)
        : value(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        // An empty text still gets a BSTR of length 0, so null here can only mean a failed
        // allocation.
        if (value == nullptr)
            throw WmiError("out of memory for a BSTR");
    }
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value; }

private:
    BSTR value;
};

// An HRESULT is signed and its failures are negative; the cast keeps the 32 bits, so
// E_ACCESSDENIED ends the message as 0x80070005.
[[noreturn]] void throw_hresult(const std::string& what, HRESULT hr) {
    throw WmiError("WMI: " + what + " failed: " + win::describe_error(static_cast<unsigned long>(hr)));
}

// The result of to_wide must be checked, since a text with broken UTF-8 has no wide form; an empty
// text passes and stays empty. The second parameter only names the culprit in the message.
std::wstring wide_or_throw(const std::string& text, const char* what) {
    std::optional<std::wstring> wide = win::to_wide(text);
    if (!wide)
        throw WmiError(std::string("WMI: ") + what + " is no valid UTF-8 text");
    return *wide;
}

// CoInitializeEx is counted per thread. A thread that is already in another apartment (Qt's GUI thread
// may be) can use COM as it is, and must not be uninitialized by us.
class ComApartment {
public:
    ComApartment() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (hr == RPC_E_CHANGED_MODE)
            return;
        if (FAILED(hr))
            throw_hresult("CoInitializeEx", hr);
        // Reached for S_FALSE too, which a thread already initialized in this mode gets: that call
        // was counted as well and needs its own CoUninitialize.
        owned = true;
    }
    ~ComApartment() {
        if (owned)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool owned = false;
};

// WMI needs the caller's identity (impersonation) for changes; the proxies default to identification
// only. An in-process provider has no proxy and refuses the call, which changes nothing.
void allow_impersonation(IUnknown* proxy) {
    CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
}

} // namespace

using win_detail::ComPtr;

struct ConnectionState {
    ComApartment apartment; // declared first: released last
    ComPtr<IWbemServices> services;
};

// Members are destroyed in reverse order, so the object is released before the connection that may
// be the last one holding COM open. Keep the connection first.
struct InstanceState {
    std::shared_ptr<ConnectionState> connection; // keeps COM and the service alive
    ComPtr<IWbemClassObject> object;
};

namespace win_detail {

void make_text_array(const std::vector<std::string>& texts, Variant& out) {
    VariantClear(&out.value);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    if (array == nullptr)
        throw WmiError("WMI: out of memory for an argument array");
    // The variant owns the array from here on, so every way out frees it.
    out.value.vt = VT_ARRAY | VT_BSTR;
    out.value.parray = array;
    // SafeArrayPutElement takes its index as a LONG by address, hence the loop type. No texts give
    // an array of length 0, not a null value.
    for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
        // A bad text throws in the middle of the filling; the caller's Variant then clears the
        // half-filled array.
        const Bstr text(wide_or_throw(texts[static_cast<std::size_t>(i)], "a method argument"));
        // SafeArrayPutElement copies the string.
        const HRESULT hr = SafeArrayPutElement(array, &i, text.get());
        if (FAILED(hr))
            throw_hresult("SafeArrayPutElement", hr);
    }
}

void prepare_in_parameters(IWbemClassObject* signature, const std::string& method,
                           const std::vector<MethodArgument>& arguments,
                           ComPtr<IWbemClassObject>& in_parameters) {
    // Emptied before the null check, so that a method without input parameters surely leaves a
    // null pointer, which call_method hands on to ExecMethod as it is.
    in_parameters.reset();
    if (signature == nullptr) {
        if (!arguments.empty())
            throw WmiError("WMI: " + method + " takes no arguments");
        return;
    }
    const HRESULT hr = signature->SpawnInstance(0, in_parameters.put());
    if (FAILED(hr))
        throw_hresult("preparing the arguments of " + method, hr);
    put_method_arguments(*in_parameters.get(), arguments);
}

void put_method_arguments(IWbemClassObject& in_parameters, const std::vector<MethodArgument>& arguments) {
    for (const auto& [name, texts] : arguments) {
        Variant value;
        make_text_array(texts, value);
        const std::wstring wide_name = wide_or_throw(name, "an argument name");
        // Type 0 leaves the parameter the type its signature declares. Put takes its own copy, so
        // the Variant may be cleared at the end of each round.
        const HRESULT hr = in_parameters.Put(wide_name.c_str(), 0, &value.value, 0);
        if (FAILED(hr))
            throw_hresult("setting the argument " + name, hr);
    }
}

std::uint32_t return_value_of(const VARIANT& value) {
    switch (value.vt) {
    case VT_I4:
        return static_cast<std::uint32_t>(value.lVal);
    case VT_UI4:
        return value.ulVal;
    case VT_INT:
        return static_cast<std::uint32_t>(value.intVal);
    case VT_UINT:
        return value.uintVal;
    case VT_I2:
        // Going through 16 unsigned bits prevents sign extension: an iVal of -1 gives 65535, not
        // 4294967295.
        return static_cast<std::uint32_t>(static_cast<std::uint16_t>(value.iVal));
    case VT_UI2:
        return value.uiVal;
    case VT_UI1:
        return value.bVal;
    default:
        // A null ReturnValue ends here too, reported as variant type 1.
        throw WmiError("WMI: the method's ReturnValue holds no number (variant type " +
                       std::to_string(value.vt) + ")");
    }
}

std::vector<std::string> texts_of(const VARIANT& value) {
    // The type must match exactly, and the null check has to come before SafeArrayGetDim looks at
    // the array.
    if (value.vt != (VT_ARRAY | VT_BSTR) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
        throw WmiError("WMI: not a one-dimensional array of texts");
    // These starting values describe an empty range, so the loop runs zero times if the bounds are
    // not filled in. The bounds are inclusive: 0 and 1 mean two texts.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    std::vector<std::string> texts;
    for (LONG i = lower; i <= upper; ++i) {
        // SafeArrayGetElement hands out a copy that belongs to the caller, hence the SysFreeString
        // after each conversion.
        BSTR text = nullptr;
        if (FAILED(SafeArrayGetElement(value.parray, &i, &text)))
            throw WmiError("WMI: unreadable array element");
        texts.push_back(win::to_utf8(std::wstring(text, SysStringLen(text))));
        SysFreeString(text);
    }
    return texts;
}

} // namespace win_detail

namespace {

using win_detail::ComPtr;
using win_detail::Variant;

void get_property(IWbemClassObject& object, const std::string& name, Variant& value) {
    VariantClear(&value.value);
    const std::wstring wide_name = wide_or_throw(name, "a property name");
    // A property that exists but is null succeeds with VT_NULL; an unknown name fails and throws.
    // The callers rely on that difference.
    const HRESULT hr = object.Get(wide_name.c_str(), 0, &value.value, nullptr, nullptr);
    if (FAILED(hr))
        throw_hresult("reading the property " + name, hr);
}

std::optional<std::string> text_of(const VARIANT& value, const std::string& name) {
    // Null and empty text stay apart: a null property gives no value, an empty BSTR gives an empty
    // string.
    if (value.vt == VT_NULL || value.vt == VT_EMPTY)
        return std::nullopt;
    if (value.vt == VT_BSTR)
        return win::to_utf8(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)));
    // Other types are converted into a separate variant, leaving the source unchanged: a VT_I4 of
    // 42 becomes "42".
    Variant text;
    const HRESULT hr = VariantChangeType(&text.value, const_cast<VARIANT*>(&value), 0, VT_BSTR);
    if (FAILED(hr))
        throw_hresult("turning the property " + name + " into text", hr);
    return win::to_utf8(std::wstring(text.value.bstrVal, SysStringLen(text.value.bstrVal)));
}

// Stricter than text_of: nothing is converted and null throws, because call_method cannot go on
// without the class name and the path.
std::wstring required_text(IWbemClassObject& object, const char* name) {
    Variant value;
    get_property(object, name, value);
    if (value.value.vt != VT_BSTR)
        throw WmiError(std::string("WMI: the instance has no ") + name);
    return std::wstring(value.value.bstrVal, SysStringLen(value.value.bstrVal));
}

InstanceState& state_of(const Instance& instance) {
    if (instance.state == nullptr)
        throw WmiError("WMI: no instance");
    return *instance.state;
}

} // namespace

Connection connect() {
    // Creating the state initializes COM, so it must come before CoCreateInstance. Being declared
    // before the locator, it is also destroyed after it when a later step throws.
    auto state = std::make_shared<ConnectionState>();
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.put()));
    if (FAILED(hr))
        throw_hresult("creating the locator", hr);
    const Bstr name(L"ROOT\\CIMV2");
    // Null user and password mean the identity of the current user.
    hr = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                state->services.put());
    if (FAILED(hr))
        throw_hresult("connecting to ROOT\\CIMV2", hr);
    allow_impersonation(state->services.get());
    return Connection(std::move(state));
}

std::vector<Instance> list_instances(const Connection& connection, const std::string& class_name) {
    if (connection.state == nullptr)
        throw WmiError("WMI: not connected");
    const std::shared_ptr<ConnectionState>& shared = connection.state;
    const Bstr name(wide_or_throw(class_name, "a class name"));
    ComPtr<IEnumWbemClassObject> enumerator;
    // With these flags the call returns before the query is done, so a failure may show up only in
    // Next, and the enumerator can be walked just once.
    HRESULT hr = shared->services->CreateInstanceEnum(
        name.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, enumerator.put());
    if (FAILED(hr))
        throw_hresult("listing " + class_name, hr);
    // The blanket belongs to a single proxy; the one set on the services does not carry over to
    // the enumerator.
    allow_impersonation(enumerator.get());

    std::vector<Instance> instances;
    for (;;) {
        // Each round needs a fresh state, since the instance added before it keeps its own object.
        // The last one stays empty and is dropped.
        auto state = std::make_shared<InstanceState>();
        state->connection = shared;
        ULONG returned = 0;
        hr = enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, state->object.put(), &returned);
        if (FAILED(hr))
            throw_hresult("listing " + class_name, hr);
        // The end of the list is no failure code, so the count decides: three instances take four
        // calls of Next.
        if (returned == 0)
            break;
        instances.emplace_back(std::move(state));
    }
    return instances;
}

// Reads the object as it was fetched by the listing; changes made since then show only in
// instances listed anew.
std::optional<std::string> read_property(const Instance& instance, const std::string& name) {
    Variant value;
    get_property(*state_of(instance).object.get(), name, value);
    return text_of(value.value, name);
}

std::vector<std::string> read_text_list(const Instance& instance, const std::string& name) {
    Variant value;
    get_property(*state_of(instance).object.get(), name, value);
    // A null list is a normal answer and must be caught here, because texts_of throws for anything
    // but a text array.
    if (value.value.vt == VT_NULL || value.value.vt == VT_EMPTY)
        return {};
    return win_detail::texts_of(value.value);
}

std::uint32_t call_method(const Instance& instance, const std::string& method,
                          const std::vector<MethodArgument>& arguments) {
    InstanceState& state = state_of(instance);
    IWbemServices& services = *state.connection->services.get();
    const std::wstring wide_method = wide_or_throw(method, "a method name");

    // The method's signature comes from the class; the call goes to the instance's path.
    const Bstr class_name(required_text(*state.object.get(), "__CLASS"));
    ComPtr<IWbemClassObject> class_object;
    HRESULT hr = services.GetObject(class_name.get(), 0, nullptr, class_object.put(), nullptr);
    if (FAILED(hr))
        throw_hresult("reading the class of " + method, hr);
    ComPtr<IWbemClassObject> signature;
    // A method without input parameters succeeds here and leaves the signature null, the case
    // prepare_in_parameters handles.
    hr = class_object->GetMethod(wide_method.c_str(), 0, signature.put(), nullptr);
    if (FAILED(hr))
        throw_hresult("finding the method " + method, hr);

    ComPtr<IWbemClassObject> in_parameters;
    win_detail::prepare_in_parameters(signature.get(), method, arguments, in_parameters);

    const Bstr path(required_text(*state.object.get(), "__PATH"));
    const Bstr method_name(wide_method);
    ComPtr<IWbemClassObject> out_parameters;
    hr = services.ExecMethod(path.get(), method_name.get(), 0, nullptr, in_parameters.get(),
                             out_parameters.put(), nullptr);
    if (FAILED(hr))
        throw_hresult("calling " + method, hr);
    // The call can succeed without giving an output object, so this check must precede reading
    // from it.
    if (out_parameters.get() == nullptr)
        throw WmiError("WMI: " + method + " gave no ReturnValue");
    Variant result;
    get_property(*out_parameters.get(), "ReturnValue", result);
    // Failures of the method itself are returned, not thrown: a refusal with 91 reaches the caller
    // as RETURN_ACCESS_DENIED, while a failed ExecMethod has already thrown above.
    return win_detail::return_value_of(result.value);
}

} // namespace zandrel::wmi
