#pragma once

// The person detector's lifetime in the process, as model.h is the foreground network's: the
// installed detector checked and loaded (PersonDetector::load) on a thread of its own, begun
// before the picture is decoded so that the load goes on beside the decode; taken by the search
// for people (detectPeople, person_detector.h) and given back when it ran, to stay resident for
// the pictures after when the program keeps it, else let go.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class PersonDetector;

// Starts loading the installed detector, unless it is loaded or being loaded.
void startLoadingDetector();

// A load begun for a picture that turned out to be unreadable stops, unless the detector is
// kept.
void stopLoadingDetector();

// From now on the detector stays loaded from one picture to the next (pictures of more than 64
// million pixels still let it go, as they do the foreground model). Loads it now: false plus the
// reason when it cannot be loaded.
bool keepDetector(std::string* reason);

// The loaded detector, waiting for its load (starting it when none was started): one user at a
// time. Null plus the reason when it cannot be loaded.
std::unique_ptr<PersonDetector> takeDetector(std::string* reason);

// The detector back from its user: kept when the program keeps it and the picture
// (`pictureSize` pixels) has no more than 64 million pixels, else let go.
void giveBackDetector(std::unique_ptr<PersonDetector> detector, std::uint64_t pictureSize);

}  // namespace platform
