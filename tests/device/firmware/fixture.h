/* The images and the packages the test firmware holds as constant data, a
 * pair for each kind; make_fixtures writes their definitions. */
#ifndef BRENVIK_FIRMWARE_FIXTURE_H
#define BRENVIK_FIRMWARE_FIXTURE_H

#include <stdint.h>

extern const uint8_t fixture_old_image[];
extern const uint32_t fixture_old_image_length;
extern const uint8_t fixture_package[];
extern const uint32_t fixture_package_length;
extern const uint8_t fixture_new_image[];
extern const uint32_t fixture_new_image_length;

extern const uint8_t delta_old_image[];
extern const uint32_t delta_old_image_length;
extern const uint8_t delta_package[];
extern const uint32_t delta_package_length;
extern const uint8_t delta_new_image[];
extern const uint32_t delta_new_image_length;

#endif
