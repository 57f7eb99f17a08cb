' A script client of either bitness: creates the class by ProgID and calls it late-bound.
Set doc = CreateObject("AddIn.ZummerDoc")
WScript.Echo "TermString=" & doc.TermString("abc,def", 1)
