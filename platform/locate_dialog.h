#pragma once

#include <QFileDialog>
#include <memory>

namespace platform {

// The "locate the bookmark file" dialog: always Qt's own, whatever the
// desktop's platform theme offers (only it proposes "bookmark.htm" in a name
// field and takes the name of a missing file as typed), listing only files
// named exactly "bookmark.htm" in the home folder first, with its columns
// whole, fitted to the screen, and leaving nothing of its own on the disk.
class LocateDialog final : public QFileDialog {
    Q_OBJECT
public:
    static std::unique_ptr<LocateDialog> create(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    explicit LocateDialog(QWidget* parent);
    void fitColumns();
};

} // namespace platform
