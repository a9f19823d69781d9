/*
 * Listens to the model's status and error signals and prints each one as a single line on standard
 * error, with the panel number for status texts.
 */
#include "app/consolereporter.h"

#include "app/form1.h"

#include <cstdio>

TConsoleReporter::TConsoleReporter(TForm1& model, QObject* parent) : QObject(parent)
{
    connect(&model, &TForm1::statusTextChanged, this, [](int panel, const QString& text) {
        std::fprintf(stderr, "Status %d: %s\n", panel, text.toLocal8Bit().constData());
    });
    connect(&model, &TForm1::errorReported, this, [](const QString& message) {
        std::fprintf(stderr, "Error: %s\n", message.toLocal8Bit().constData());
    });
}
