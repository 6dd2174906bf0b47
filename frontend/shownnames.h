// Names from the disk as the window shows them. A name may hold characters that draw nothing or
// that turn the text around (U+202E makes "invoice‹U+202E›txt.exe" read "invoiceexe.txt"), line
// breaks, or be "." or blanks alone: such a name is shown with those characters written as \u
// codes, and its tooltip gives it as the disk holds it.
#pragma once
#include <QString>

// Characters that draw nothing or change how the text around them reads: control and format
// characters (direction marks and overrides, zero-width characters), line and paragraph
// separators, lone surrogates and noncharacters.
bool IsHiddenCharacter(uint codePoint);
// Whether the name would mislead if drawn as it is.
bool NameMisleads(const QString& name);
// The name as the window draws it: itself, or with its misleading characters as \u codes (and
// its backslashes doubled, so that a code cannot be told from a backslash of the name).
QString ShownName(const QString& name);
// A '/'-separated path with each of its names as ShownName gives it.
QString ShownPath(const QString& path);
// The tooltip of a name or path: the text as the disk holds it, and how it is shown when that differs.
QString NameTip(const QString& text, bool isPath = false);
