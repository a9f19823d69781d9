// The slide-order operations of the model.
#include "app/form1.h"

#include "app/exception.h"

#include <QCoreApplication>
#include <QFileInfo>

// Copies the pointer under the lock. Each publish swaps in a new object rather than editing this
// one, so the caller reads an order that nothing changes under it.
std::shared_ptr<const TSlideOrder> TForm1::Indexies() const
{
    std::lock_guard lock(FOrderMutex);
    return FIndexies;
}

namespace {

void Publish(std::mutex& mutex, std::shared_ptr<const TSlideOrder>& slot, TSlideOrder order)
{
    // Built outside the lock, so readers wait only for the pointer swap; a reader still holding
    // the old order keeps it alive until it is done.
    auto whole = std::make_shared<const TSlideOrder>(std::move(order));
    std::lock_guard lock(mutex);
    slot = std::move(whole);
}

}  // namespace

void TForm1::BuildOrder()
{
    const int32_t total = TotalImages;
    Publish(FOrderMutex, FIndexies, BuildSlideOrder(total));
    Log(QStringLiteral("Creating new dictionary, total images: ") + QString::number(total));
}

void TForm1::ShuffleOrder()
{
    const int32_t n = TotalImages;
    TSlideOrder order = *Indexies();  // shuffled aside, published whole
    ShuffleSlideOrder(order, n, RandomBelow);
    Publish(FOrderMutex, FIndexies, std::move(order));
    Log(QStringLiteral("Randomize total Images: ") + QString::number(n));
}

void TForm1::SaveOrder()
{
    SaveSlideOrder(OrderFile(), *Indexies());
}

void TForm1::LoadOrder()
{
    // With no saved order, a fresh one is built, shuffled and saved instead.
    if (!QFileInfo::exists(OrderFile())) {
        Button2Click();
        return;
    }
    TLoadedOrder loaded = LoadSlideOrder(OrderFile());
    Publish(FOrderMutex, FIndexies, std::move(loaded.Entries));
    // The entries read before the cut are published anyway, and the error is raised after that.
    if (loaded.Truncated)
        throw Exception(QStringLiteral("Stream read error"));
}

void TForm1::Button2Click()
{
    SetStatusText(1, QStringLiteral("Randomizing Images..."));
    QCoreApplication::processEvents();
    BuildOrder();
    ShuffleOrder();
    SaveOrder();
    SetStatusText(1, QStringLiteral("Done Randomizing Images"));
}
