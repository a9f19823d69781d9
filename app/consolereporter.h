#pragma once

#include <QObject>

class TForm1;

// Without a display nobody sees the window: status texts and error reports go to
// standard error instead, and nothing modal is ever opened.
class TConsoleReporter : public QObject {
    Q_OBJECT

public:
    explicit TConsoleReporter(TForm1& model, QObject* parent = nullptr);
};
