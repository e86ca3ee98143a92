#pragma once

// The detectors' lifetime in the process (the person detector's and the object detector's), as
// model.h is the foreground network's: each installed detector checked and loaded
// (PersonDetector::load, ObjectDetector::load) on a thread of its own, begun before the picture
// is decoded so that the loads go on beside the decode; taken by the search for people and
// objects (person_detector.h, object_detector.h) and given back when it ran, to stay resident
// for the pictures after when the program keeps them, else let go.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ObjectDetector;
class PersonDetector;

// Starts loading the installed detectors, unless they are loaded or being loaded.
void startLoadingDetector();

// A load begun for a picture that turned out to be unreadable stops, unless the detectors are
// kept.
void stopLoadingDetector();

// From now on the detectors stay loaded from one picture to the next (pictures of more than 64
// million pixels still let them go, as they do the foreground model). Loads them now: false plus
// the reason when one cannot be loaded.
bool keepDetector(std::string* reason);

// The loaded detector, waiting for its load (starting it when none was started): one user at a
// time. Null plus the reason when it cannot be loaded.
std::unique_ptr<PersonDetector> takeDetector(std::string* reason);

// The detector back from its user: kept when the program keeps it and the picture
// (`pictureSize` pixels) has no more than 64 million pixels, else let go.
void giveBackDetector(std::unique_ptr<PersonDetector> detector, std::uint64_t pictureSize);

// The same for the object detector.
std::unique_ptr<ObjectDetector> takeObjectDetector(std::string* reason);
void giveBackObjectDetector(std::unique_ptr<ObjectDetector> detector, std::uint64_t pictureSize);

}  // namespace platform
