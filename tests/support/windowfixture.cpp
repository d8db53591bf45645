/*
 * Gives each window test a fresh MainWindow and a temporary folder. setUpWindow must run before
 * the path and file helpers, and tearDownWindow destroys both. Choosing images and running a diff
 * go through the real buttons, with a DialogScript expected to answer the dialogs each click opens
 * and checked for problems afterwards.
 */
#include "support/windowfixture.h"

#include "support/imagefiles.h"
#include "support/windowdriver.h"

#include <QApplication>
#include <QDir>
#include <QTest>

void WindowFixture::enterWorkingFolder()
{
    // The folder is held in a member, so it stays the current directory for the whole suite.
    m_workingFolder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_workingFolder->isValid());
    QVERIFY(QDir::setCurrent(m_workingFolder->path()));
}

void WindowFixture::setUpWindow()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void WindowFixture::tearDownWindow()
{
    // QTRY_VERIFY processes events while it polls, giving a modal dialog time to close before the
    // window is destroyed.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    m_window.reset();
    m_dir.reset();
}

QString WindowFixture::path(const QString &name) const
{
    return m_dir->filePath(name);
}

QString WindowFixture::writeFile(const QString &name, const QByteArray &bytes)
{
    // Makes any parent folders the name holds: "sub/a.bin" creates sub first.
    QDir().mkpath(QFileInfo(path(name)).path());
    testfiles::write(path(name), bytes);
    return path(name);
}

void WindowFixture::chooseImage(const char *button, const QString &path)
{
    dialogs::DialogScript script;
    script.acceptFile(path);
    windowtest::click(*m_window, button);
    // The script is created before the click so it exists while the click runs, and its problems
    // are checked once the click returns.
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));
}

void WindowFixture::chooseRefusedImage(const char *button, const QString &path, dialogs::Seen &box)
{
    dialogs::DialogScript script;
    script.acceptFile(path);
    script.clickMessage(QMessageBox::Ok);
    windowtest::click(*m_window, button);
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));
    // Exactly two dialogs must have been seen; the last one is taken as the refusal box.
    QCOMPARE(script.seen().size(), 2);
    box = script.seen().last();
}

void WindowFixture::chooseImages(const QString &newPath, const QString &oldPath)
{
    chooseImage("pushButton_InputNew", newPath);
    chooseImage("pushButton_InputOld", oldPath);
}

void WindowFixture::runDiff(dialogs::DialogScript &script)
{
    // The caller owns the script, so it can set answers before the run and inspect what was seen
    // afterwards.
    windowtest::click(*m_window, "pushButton_7");
    QVERIFY2(script.problems().isEmpty(), qPrintable(script.problems()));
}

QStringList WindowFixture::folderEntries() const
{
    // Lists hidden and system entries as well and leaves out "." and "..", so a stray file of any
    // kind shows up.
    return QDir(m_dir->path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
