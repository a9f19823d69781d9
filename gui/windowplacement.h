#pragma once

#include "settings/windowplacement.h"

class QWidget;

// The placement of a Qt window in the settings file's terms.
class TQtWindowPlacement : public IWindowPlacement {
public:
    explicit TQtWindowPlacement(QWidget& window) : FWindow(window) {}

    TPlacement Current() const override;
    int PixelsPerInch() const override;
    QSize DesktopSize() const override;
    bool OnMonitor(const QPoint& point) const override;
    void Apply(const std::optional<TPlacement>& geometry, int showCmd) override;

private:
    QWidget& FWindow;
};
