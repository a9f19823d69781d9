/*
 * Builds the main window on a test model and checks two things. First, every control lies inside
 * its group at a size it can be read at. Second, the text of the exclude list reaches the model as
 * lines, with no trailing empty line. main forces Qt's offscreen platform unless one is set, then
 * runs every test.
 */
#include "tests/support.h"

#include "gui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Every control lies inside its group and gets at least the size it needs to be read.
void ExpectWhollyShown(const QWidget& window)
{
    for (const QGroupBox* group : window.findChildren<QGroupBox*>()) {
        SCOPED_TRACE(group->title().toStdString());
        // The group's rectangle is mapped into window coordinates, so a group pushed past the
        // window's right or bottom edge fails here.
        EXPECT_TRUE(window.rect().contains(QRect(group->mapTo(&window, QPoint(0, 0)), group->size())));
        for (const QWidget* control : group->findChildren<QWidget*>()) {
            // Hidden controls are skipped, and so are controls nested below another child, because
            // their geometry is relative to that child and not to the group.
            if (!control->isVisibleTo(&window) || control->parentWidget() != group)
                continue;
            SCOPED_TRACE(control->objectName().toStdString());
            EXPECT_TRUE(group->rect().contains(control->geometry()));
            EXPECT_GE(control->height(), control->minimumSizeHint().height());
            // A button's width is measured against its caption's advance plus a 12-pixel margin;
            // every other control is measured against its minimum size hint.
            if (const auto* button = qobject_cast<const QPushButton*>(control))
                EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 12);
            else
                EXPECT_GE(control->width(), control->minimumSizeHint().width());
        }
    }
}

}  // namespace

TEST(Window, ShowsEveryControlInItsClientArea)
{
    TModelFixture fixture;
    TMainWindow window(fixture.Model());
    window.show();
    // Processing events lets the show, layout and resize take effect before any size is measured.
    QApplication::processEvents();
    // The window must open at exactly this size, and its minimum size hint must fit inside it.
    EXPECT_EQ(window.size(), QSize(540, 359));
    EXPECT_LE(window.minimumSizeHint().width(), 540);
    EXPECT_LE(window.minimumSizeHint().height(), 359);
    ExpectWhollyShown(window);
    EXPECT_TRUE(window.findChild<QCheckBox*>(QStringLiteral("cbExifRotate")));
    // When the variable names a file, a picture of the window is saved there.
    if (const char* shot = std::getenv("VISTREL_WINDOW_SHOT"))
        window.grab().save(QString::fromLocal8Bit(shot));
}

// A list whose text ends with a line break holds the lines before it.
TEST(Window, ListControlsKeepNoEmptyLastLine)
{
    TModelFixture fixture;
    TMainWindow window(fixture.Model());
    auto* memo = window.findChild<QPlainTextEdit*>(QStringLiteral("memoExclude"));
    ASSERT_TRUE(memo);
    const struct {
        const char* text;
        QStringList lines;
    } cases[] = {
        {"thumbs\n", {"thumbs"}},
        {"a\nb", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"", {}},
        {"\n", {""}},
    };
    // Only the final line break is dropped: "a\n\n" keeps one empty line, "\n" gives a single
    // empty line and "" gives none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        memo->setPlainText(QString::fromLatin1(c.text));
        EXPECT_EQ(fixture.Model().Lines(TForm1::memoExclude), c.lines);
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Drawn offscreen unless a display is asked for, so that the tests (and their
    // listing) run without one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
