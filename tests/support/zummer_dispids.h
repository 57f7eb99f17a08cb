// The DISPIDs of _ZummerDoc's members, named as AddIn.idl names the members. The late-bound
// test NamesResolveToTheirDispids ties each one to the type library by its name.
#pragma once

#include <windows.h>

namespace test::dispid {

enum ZummerDoc : DISPID {
    LoadProperties = 0x60030000,
    SaveProperties,
    TermString,
    IInitDone_Init,
    IInitDone_Done,
    IInitDone_GetInfo,
    ILanguageExtender_RegisterExtensionAs,
    ILanguageExtender_GetNProps,
    ILanguageExtender_FindProp,
    ILanguageExtender_GetPropName,
    ILanguageExtender_GetPropVal,
    ILanguageExtender_SetPropVal,
    ILanguageExtender_IsPropReadable,
    ILanguageExtender_IsPropWritable,
    ILanguageExtender_GetNMethods,
    ILanguageExtender_FindMethod,
    ILanguageExtender_GetMethodName,
    ILanguageExtender_GetNParams,
    ILanguageExtender_GetParamDefValue,
    ILanguageExtender_HasRetVal,
    ILanguageExtender_CallAsProc,
    ILanguageExtender_CallAsFunc,
    NoSuchMember = 0x60030099,  // no member has it
};

}  // namespace test::dispid
