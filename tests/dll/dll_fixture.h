// Fixture for tests through the shipped Zummer.dll as COM and the system see it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "AddIn.h"
#include "automation.h"
#include "error_objects.h"
#include "recording_connection.h"
#include "shipped_dll.h"

namespace test {

// A registry key's values and subkeys, recursively, as "sub\key|value" -> data.
using RegistryPicture = std::map<std::wstring, std::wstring>;
RegistryPicture ReadTree(HKEY root, const std::wstring& key);
bool KeyExists(HKEY root, const std::wstring& key);
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* value = nullptr);  // "" if missing
std::wstring GuidText(REFGUID guid);
std::wstring Lower(std::wstring text);

// Tests that use the registered class: the fixture registers the shipped DLL first.
class Registered : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RegisterShippedDll()); }
};

// The shipped DLL loaded in this process (the module COM uses too).
HMODULE ShippedModule();

}  // namespace test
