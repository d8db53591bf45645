#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QUrl>

#include <functional>
#include <map>

class QWidget;

// The two image rows of the window: the new image's and the old image's.
enum class ImageRow { newImage, oldImage };

// Takes drags and drops over area (the window's central widget) and hands a
// drop on one of the targets (an image button or path field) to the window
// with the target's row. Drags are accepted over the targets only; whether
// the drop can be taken in is the window's to decide, so that a refused drop
// is explained rather than ignored. Disabled targets (during a run) are still
// targets: their drops reach area.
class ImageDropArea : public QObject
{
public:
    using Dropped = std::function<void(ImageRow row, const QList<QUrl> &urls)>;

    ImageDropArea(QWidget *area, Dropped dropped);

    // Drops on target, a child of area, are for row.
    void addTarget(QWidget *target, ImageRow row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The row of the target at a point of area, if any.
    const ImageRow *rowAt(const QPoint &position) const;

    QWidget *m_area;
    Dropped m_dropped;
    std::map<const QWidget *, ImageRow> m_targets;
};
