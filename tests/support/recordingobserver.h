#pragma once

#include "run/runobserver.h"

#include <QStringList>

// Collects what a core run reports, as the window's log does.
class RecordingObserver : public brenvik::RunObserver
{
public:
    void logLine(const QString &line) override { lines.append(line); }
    void blockDone() override { ++blocks; }
    bool stopRequested() override { return false; }

    QStringList lines;
    int blocks = 0;
};
