' A script client of the registered add-in: late-bound calls through _ZummerDoc.
Set doc = CreateObject("AddIn.ZummerDoc")
WScript.Echo "LoadProperties=" & CStr(CInt(doc.LoadProperties()))
WScript.Echo "TermString=" & doc.TermString("abc,def", 0)
WScript.Echo "TermString1=" & doc.TermString("abc,def", 1)
