#pragma once

#include "mainwindow/mainwindow.h"
#include "support/dialogs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A fresh window and an empty folder for every test that drives the real
// window. Call setUpWindow() from init() and tearDownWindow() from cleanup().
class WindowFixture
{
protected:
    // Makes the working folder one of the suite's own: the window's dialogs
    // start in "." and its save dialog proposes "./brenvik.diff". Call from
    // initTestCase().
    void enterWorkingFolder();
    void setUpWindow();
    void tearDownWindow();

    // The absolute path of name in the test's folder.
    QString path(const QString &name) const;
    // Writes bytes to name in the test's folder, replacing it and making its
    // folders; its path.
    QString writeFile(const QString &name, const QByteArray &bytes);
    // Clicks an image button and accepts its open dialog with path.
    void chooseImage(const char *button, const QString &path);
    // The same for a path that the window refuses with one message box; box
    // receives what that box showed.
    void chooseRefusedImage(const char *button, const QString &path, dialogs::Seen &box);
    // Chooses both images through the real open dialogs.
    void chooseImages(const QString &newPath, const QString &oldPath);
    // Clicks "diff output" with script answering its dialogs; fails on any
    // dialog the script did not expect.
    void runDiff(dialogs::DialogScript &script);
    // The names in the test's folder, hidden ones included, sorted.
    QStringList folderEntries() const;

    std::unique_ptr<QTemporaryDir> m_workingFolder;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
};
