// The add-in's contract with its host: every name, number, default and message text
// that the host or a script sees, in one place.
#pragma once

#include <windows.h>

namespace zummer {

// Identity
inline constexpr wchar_t kProgId[] = L"AddIn.ZummerDoc";
inline constexpr wchar_t kThreadingModel[] = L"Apartment";
// The registry spells a type library's version in hexadecimal, so 27.0 stands there as 1b.0.
inline constexpr WORD kTypeLibMajor = 27;
inline constexpr WORD kTypeLibMinor = 0;
inline constexpr LCID kTypeLibLcid = 0;

// Life cycle
inline constexpr wchar_t kProfileName[] = L"Sample AddIn Profile Name";
inline constexpr wchar_t kInfoVersion[] = L"2000";
inline constexpr wchar_t kMessageSource[] = L"Компонента";
inline constexpr short kUnloadCode = 1005;
inline constexpr wchar_t kUnloadText[] = L"Выгрузка компоненты";
inline constexpr short kUnloadStatus = 0;
inline constexpr short kLoadFailedCode = 1006;
inline constexpr wchar_t kLoadFailedText[] = L"Ошибка при загрузке параметров";
inline constexpr short kLoadFailedStatus = -1;

// Names on the host connection, called late-bound.
inline constexpr wchar_t kRegisterProfileAs[] = L"RegisterProfileAs";
inline constexpr wchar_t kAddError[] = L"AddError";

// Language extension
inline constexpr wchar_t kExtensionName[] = L"Zummer";
inline constexpr long kPropertyCount = 0;   // LastProp
inline constexpr long kMethodCount = 1;     // LastMethod
// Members are numbered from 0, so -1 cannot collide with a real number.
inline constexpr long kNoSuchMember = -1;
inline constexpr long kMethodSound = 0;     // metSound: the procedure "Гонгля"
inline constexpr wchar_t kMethodSoundName[] = L"Гонгля";
// Must stay one above the highest parameter index below; the text of kErrNoParamIndex also spells
// out indices 0 and 1.
inline constexpr long kSoundParamCount = 2; // prmSound
inline constexpr long kParamFrequency = 0;  // prmSound1, hertz
inline constexpr long kParamDuration = 1;   // prmSound2, milliseconds
// Both defaults are 16-bit, so a new value must not exceed 32767.
inline constexpr short kDefaultFrequency = 600;
inline constexpr short kDefaultDuration = 100;

// Descriptions of the error objects that come with failures (source: the ProgID).
inline constexpr wchar_t kErrNoPointer[] = L"Не передан указатель для результата";
inline constexpr wchar_t kErrNoMemory[] = L"Недостаточно памяти";
inline constexpr wchar_t kErrNoConnectionGiven[] = L"Не передано соединение с хостом";
inline constexpr wchar_t kErrNoConnection[] =
    L"На этом потоке нет соединения с хостом: Init не вызывался или Done уже выполнен";
inline constexpr wchar_t kErrNoRegisterProfileAs[] = L"Соединение с хостом не знает метода RegisterProfileAs";
inline constexpr wchar_t kErrRegisterProfileAsFailed[] = L"Хост не выполнил RegisterProfileAs";
inline constexpr wchar_t kErrNoAddError[] = L"Соединение с хостом не знает метода AddError";
inline constexpr wchar_t kErrAddErrorFailed[] = L"Хост не выполнил AddError";
inline constexpr wchar_t kErrNoArray[] = L"Массив не передан или не одномерный";
inline constexpr wchar_t kErrNotVariantArray[] = L"Элементы массива не типа VARIANT";
inline constexpr wchar_t kErrArrayLocked[] = L"Не удалось заблокировать массив";
inline constexpr wchar_t kErrNoInfoIndex[] = L"В массиве нет элемента с индексом 0";
inline constexpr wchar_t kErrNoParamIndex[] = L"В массиве параметров нет элементов с индексами 0 и 1";
inline constexpr wchar_t kErrBadDuration[] = L"Длительность не преобразуется в 32-битное целое число";
inline constexpr wchar_t kErrBadFrequency[] = L"Частота не преобразуется в 32-битное целое число";
inline constexpr wchar_t kErrCommaTooFar[] = L"Первая запятая стоит дальше позиции 32767";

// Descriptions of IDispatch's own failures, found before a member runs.
inline constexpr wchar_t kErrUnknownInterface[] = L"Вызов через IDispatch принимает только IID_NULL";
inline constexpr wchar_t kErrNoTypeInfo[] = L"Не удалось загрузить библиотеку типов компоненты";
inline constexpr wchar_t kErrNoTypeInfoIndex[] = L"Сведений о типе с таким номером нет";
inline constexpr wchar_t kErrUnknownName[] = L"Нет метода или параметра с таким именем";
// The look-up takes the call flags along with the DISPID, hence the words "called this way" in the
// text.
inline constexpr wchar_t kErrNoSuchMember[] = L"Нет метода с таким номером, вызываемого так";
// Goes with E_INVALIDARG: null DISPPARAMS, arguments or named DISPIDs without their array, or more
// named arguments than arguments.
inline constexpr wchar_t kErrBadDispParams[] = L"Аргументы вызова переданы неверно";
// Prepare also gives this text when a named argument points at the [retval] parameter, even if the
// count itself fits.
inline constexpr wchar_t kErrBadParamCount[] = L"Число аргументов не совпадает с числом параметров метода";
// Covers three cases in Prepare: a named position the member lacks, a parameter given twice, and a
// required parameter left without an argument. The last one sets no argument index.
inline constexpr wchar_t kErrParamNotFound[] = L"У метода нет параметра с таким номером";
// The 16 repeats DispatchArguments::kMaxChain and must change with it. Depth starts at 1 for the
// argument's own reference, so 16 links pass and a 17th is refused.
inline constexpr wchar_t kErrBadReference[] =
    L"Ссылка в аргументе пуста, длиннее 16 звеньев или ведёт к переменной другого типа";
// Accompanies the conversion's own HRESULT, such as DISP_E_OVERFLOW, so the code tells more than
// the text.
inline constexpr wchar_t kErrArgumentType[] = L"Аргумент не преобразуется к типу параметра";
// The fallback of InvokeFailure for codes it does not list, such as E_UNEXPECTED from CallDirect.
// DISP_E_EXCEPTION does not get it, because InvokeMember passes that on with the member's own
// description.
inline constexpr wchar_t kErrInvokeFailed[] = L"Вызов через IDispatch не выполнен";

}  // namespace zummer
