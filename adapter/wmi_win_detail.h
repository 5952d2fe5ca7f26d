#pragma once
// Parts of the WMI backend that tests reach on their own: a method call's input parameters are built
// apart from the call, so that how they are built can be checked even where the WMI provider cannot
// run the call.

#include "adapter/wmi.h"

// Windows headers depend on their order.
// clang-format off
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::wmi::win_detail {

// Owns one reference to a COM interface.
template <typename Interface>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    Interface* get() const { return pointer; }
    Interface* operator->() const { return pointer; }
    // For out-parameters: releases what was held first.
    Interface** put() {
        reset();
        return &pointer;
    }
    void reset() {
        if (pointer != nullptr)
            pointer->Release();
        pointer = nullptr;
    }

private:
    Interface* pointer = nullptr;
};

// A VARIANT that clears itself.
class Variant {
public:
    Variant() { VariantInit(&value); }
    ~Variant() { VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    VARIANT value;
};

// Fills `out` (cleared first) with a one-dimensional SAFEARRAY of BSTR (VT_ARRAY | VT_BSTR, lower bound
// 0) holding the texts in order. Throws WmiError for a text that is no valid UTF-8.
void make_text_array(const std::vector<std::string>& texts, Variant& out);

// The input parameters of a call: a new instance of the method's input signature holding the
// arguments, or nothing for a method without input parameters (which then takes no arguments).
void prepare_in_parameters(IWbemClassObject* signature, const std::string& method,
                           const std::vector<MethodArgument>& arguments,
                           ComPtr<IWbemClassObject>& in_parameters);

// Puts each argument into the method's input parameters as a text array.
void put_method_arguments(IWbemClassObject& in_parameters, const std::vector<MethodArgument>& arguments);

// The number that a method's ReturnValue holds. WMI gives its uint32 as VT_I4; the bits count.
// Throws WmiError when the value holds no number.
std::uint32_t return_value_of(const VARIANT& value);

// The texts of a VT_ARRAY | VT_BSTR VARIANT, in order.
std::vector<std::string> texts_of(const VARIANT& value);

} // namespace zandrel::wmi::win_detail
