#pragma once

#include "tests/support.h"

#include <QDir>

// A started model whose program folder holds the shipped pictures and a catalogue
// of six real photos under photos/2015, played in catalogue order (slides 0 to 5).
class TSlideshow {
public:
    explicit TSlideshow(TForm1::TWebModuleFactory factory = {});

    QString Photo(int i) const;

    TModelFixture Fixture;
    TForm1& Model = Fixture.Model();
    QDir Folder{Fixture.Folder()};
};
