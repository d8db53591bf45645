#pragma once

#include <QIcon>
#include <QLocale>

class QCoreApplication;

// What the window program sets up around its window: scaling with the screen,
// the language of its texts and its icon.
namespace brenvik {

// Lets Qt scale the window, its widgets and its fonts together by the screen's
// scale factor, fractional ones such as 1.5 included. Must run before the
// application object exists.
void enableHighDpiScaling();

// Installs the window's translation for locale's language into application,
// with Qt's own for its dialogs where the system has it. Texts stay as they are
// for every language but Chinese; false then, or when the translation cannot be
// loaded.
bool installTranslation(QCoreApplication &application, const QLocale &locale);

// The program's icon, drawn for every size from 16 to 256 pixels.
QIcon applicationIcon();

} // namespace brenvik
