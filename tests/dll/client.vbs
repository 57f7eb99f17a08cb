' A script client of the registered add-in: late-bound calls through _ZummerDoc, variables
' passed by reference as VBScript passes them, and the errors the object describes.
' Kept in UTF-8 here; vbscript_client.sh hands it to cscript in code page 1251.
Set doc = CreateObject("AddIn.ZummerDoc")
WScript.Echo "LoadProperties=" & CStr(CInt(doc.LoadProperties()))
WScript.Echo "TermString=" & doc.TermString("abc,def", 0)
WScript.Echo "TermString1=" & doc.TermString("abc,def", 1)

n = -5
doc.ILanguageExtender_FindMethod "Гонгля", n
WScript.Echo "FindMethod=" & n & " " & TypeName(n)
doc.ILanguageExtender_FindMethod "гонгля", n
WScript.Echo "FindMethodLower=" & n

Dim info(0)
doc.IInitDone_GetInfo info
WScript.Echo "GetInfo=" & info(0)
items = Array(Empty, 7)
doc.IInitDone_GetInfo items
WScript.Echo "GetInfoArray=" & items(0) & "," & items(1)

extension = Empty
doc.ILanguageExtender_RegisterExtensionAs extension
WScript.Echo "Extension=" & extension
methodName = ""
doc.ILanguageExtender_GetMethodName 0, 0, methodName
If methodName = "Гонгля" Then WScript.Echo "MethodName=ok" Else WScript.Echo "MethodName=other"
count = "9"
doc.ILanguageExtender_GetNParams 0, count
WScript.Echo "GetNParams=" & count & " " & TypeName(count)
text = "abc,def"
alias = 1
WScript.Echo "TermStringVariables=" & doc.TermString(text, alias) & "|" & text & "|" & alias

On Error Resume Next
doc.IInitDone_Done
If Err.Description = "На этом потоке нет соединения с хостом: Init не вызывался или Done уже выполнен" Then
    WScript.Echo "DoneError=" & Hex(Err.Number) & "|" & Err.Source
Else
    WScript.Echo "DoneError=" & Hex(Err.Number) & "|" & Err.Source & "|unexpected description"
End If
Err.Clear
bad = Array(1)
doc.ILanguageExtender_CallAsProc 0, bad
If Err.Description = "В массиве параметров нет элементов с индексами 0 и 1" Then
    WScript.Echo "CallAsProcError=" & Hex(Err.Number) & "|" & Err.Source
Else
    WScript.Echo "CallAsProcError=" & Hex(Err.Number) & "|" & Err.Source & "|unexpected description"
End If
' A member that fails leaves the variables as they were: the alias stays text.
Err.Clear
farComma = String(32767, "y") & ",z"
aliasText = "1"
ignored = doc.TermString(farComma, aliasText)
WScript.Echo "TermStringFailed=" & Hex(Err.Number) & "|" & TypeName(aliasText) & "|" & aliasText
