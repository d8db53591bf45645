/*
 * Serves a package and flash slots from RAM through the device library's callbacks, failing a
 * chosen call on request and recording how the library used them. Each callback counts its call
 * before any check, so a fail_*_at index counts failed calls as well. Writes and erases also take
 * an event number from the slot's power supply (itself, or the slot named in supply); the event
 * equal to cut_at turns that supply off for good. The set-up functions give every fault a NEVER
 * default, and ram_device_set_up ties the target and scratch areas to the main slot's power.
 */
#include "ramflash.h"

#include "devicecases.h"

#include <stdlib.h>
#include <string.h>

/* Tests offset first so that capacity - offset cannot wrap: with capacity 4096 and offset 4000, 96
   bytes fit and 97 do not. */
static bool inside(uint32_t offset, size_t length, uint32_t capacity)
{
    return offset <= capacity && length <= capacity - offset;
}

static int read_package(void *user, uint32_t offset, uint8_t *data, uint32_t length)
{
    ram_package *package = user;
    const uint32_t read = package->reads++;
    package->empty_read = package->empty_read || length == 0;
    /* A read past the end is flagged and fails before fail_read_at is considered, yet it still
       used up its read number. */
    if (!inside(offset, length, package->length)) {
        package->out_of_range = true;
        return RAM_PACKAGE_READ_FAILED;
    }
    if (read == package->fail_read_at) {
        return RAM_PACKAGE_READ_FAILED;
    }
    memcpy(data, package->bytes + offset, length);
    /* The unsigned difference wraps to a large value when changed_offset lies before offset, so
       only a read covering that byte flips it: offset 100, length 16 and changed_offset 105 flip
       data[5]. */
    if (read >= package->change_from && package->changed_offset - offset < length) {
        data[package->changed_offset - offset] ^= 0x01u;
    }
    return 0;
}

/* The slot whose power the slot runs on. */
static ram_slot *supply_of(ram_slot *slot)
{
    return slot->supply != NULL ? slot->supply : slot;
}

/* Whether the power holds at a write or an erase; false when it is lost at
 * it or before. */
static bool powered(ram_slot *power, uint32_t event)
{
    /* Once off, the supply stays off, so every later event fails even though only one event
       matches cut_at. */
    if (event == power->cut_at) {
        power->powered_off = true;
    }
    return !power->powered_off;
}

static bool check_range(ram_slot *slot, uint32_t offset, size_t length)
{
    slot->empty_call = slot->empty_call || length == 0;
    if (!inside(offset, length, slot->capacity)) {
        slot->out_of_range = true;
        return false;
    }
    return true;
}

int ram_slot_read(void *user, uint32_t offset, uint8_t *data, uint32_t length)
{
    ram_slot *slot = user;
    /* The read number is taken before anything else; a read that fails on it or on lost power
       never reaches check_range, so it records no empty or out-of-range call. Reads take no power
       event. */
    if (slot->reads++ == slot->fail_read_at || supply_of(slot)->powered_off
        || !check_range(slot, offset, length)) {
        return RAM_SLOT_READ_FAILED;
    }
    memcpy(data, slot->bytes + offset, length);
    return 0;
}

/* NOR flash programs a byte by clearing bits: one it would have to set is an error. */
static bool sets_a_bit(ram_slot *slot, uint32_t offset, const uint8_t *data, size_t length)
{
    size_t index;
    for (index = 0; slot->nor && index < length; ++index) {
        /* A data bit the stored byte lacks would have to be set: stored 0x0F and data 0x1F fail on
           bit 4. */
        if ((data[index] & ~slot->bytes[offset + index]) != 0) {
            slot->bit_set = true;
            return true;
        }
    }
    return false;
}

int ram_slot_write(void *user, uint32_t offset, const uint8_t *data, uint32_t length)
{
    ram_slot *slot = user;
    ram_slot *power = supply_of(slot);
    const uint32_t call = slot->writes++;
    const uint32_t event = power->events++;
    bool ok;
    size_t written;
    /* Range, planned failure and bit checks come before the power check, so such a call writes
       nothing and does not consult cut_at. */
    if (!check_range(slot, offset, length) || call == slot->fail_write_at
        || sets_a_bit(slot, offset, data, length)) {
        return RAM_SLOT_WRITE_FAILED;
    }
    ok = powered(power, event);
    /* A write that power is lost in the middle of leaves part of its bytes. */
    written = ok ? length : event == power->cut_at && power->cut_inside ? length / 2 : 0;
    memcpy(slot->bytes + offset, data, written);
    if (ok) {
        /* Only a write that fully succeeded adds to bytes_written. */
        slot->bytes_written += (uint32_t)length;
    }
    return ok ? 0 : RAM_SLOT_WRITE_FAILED;
}

int ram_slot_erase(void *user, uint32_t offset, uint32_t length)
{
    ram_slot *slot = user;
    ram_slot *power = supply_of(slot);
    const uint32_t call = slot->erases++;
    const uint32_t event = power->events++;
    const uint32_t unit = slot->erase_unit != 0 ? slot->erase_unit : 1u;
    uint32_t erased;
    /* The whole units that hold the bytes asked for. */
    const uint32_t start = offset - offset % unit;
    /* Rounds the end up to the next unit boundary: offset 5000, length 100 and unit 4096 give
       start 4096 and end 8192. */
    const uint32_t end = offset + length + (unit - (offset + length) % unit) % unit;
    /* Both the requested bytes and the rounded units must fit the capacity. */
    if (!check_range(slot, offset, length) || !check_range(slot, start, end - start)) {
        return RAM_SLOT_ERASE_FAILED;
    }
    /* Without an erase unit the erase touches exactly its bytes, but alignment is still judged
       against 4096. */
    if (offset % (slot->erase_unit != 0 ? slot->erase_unit : 4096u) != 0) {
        slot->misaligned_erase = true;
    }
    if (call == slot->fail_erase_at || !powered(power, event)) {
        return RAM_SLOT_ERASE_FAILED;
    }
    memset(slot->bytes + start, 0xFF, end - start);
    for (erased = start; slot->unit_erases != NULL && slot->erase_unit != 0 && erased < end; erased += unit) {
        /* The per-unit counts are bytes, so they stop at 255 instead of wrapping. */
        if (slot->unit_erases[erased / unit] < 255) {
            ++slot->unit_erases[erased / unit];
        }
    }
    return 0;
}

brenvik_area ram_area(ram_slot *slot)
{
    brenvik_area area;
    area.read = ram_slot_read;
    area.write = ram_slot_write;
    /* A slot without an erase unit gets no erase callback, so the library writes over it directly. */
    area.erase = slot->erase_unit != 0 ? ram_slot_erase : NULL;
    area.user = slot;
    area.capacity = slot->capacity;
    return area;
}

void ram_slot_count_erases(ram_slot *slot)
{
    /* A slot without an erase unit gets a table of zero units, which ram_slot_erase never indexes
       because it tests erase_unit first. */
    const uint32_t units = slot->erase_unit != 0 ? slot->capacity / slot->erase_unit : 0u;
    free(slot->unit_erases);
    slot->unit_erases = checked_malloc(units);
    memset(slot->unit_erases, 0, units);
}

uint32_t ram_slot_most_erases(const ram_slot *slot)
{
    const uint32_t units = slot->erase_unit != 0 ? slot->capacity / slot->erase_unit : 0u;
    uint32_t most = 0;
    uint32_t index;
    for (index = 0; slot->unit_erases != NULL && index < units; ++index) {
        most = slot->unit_erases[index] > most ? slot->unit_erases[index] : most;
    }
    return most;
}

ram_slot ram_slot_holding(const uint8_t *image, uint32_t image_length, uint32_t capacity)
{
    return ram_slot_over(checked_malloc(capacity), image, image_length, capacity);
}

ram_slot ram_slot_over(uint8_t *bytes, const uint8_t *image, uint32_t image_length, uint32_t capacity)
{
    ram_slot slot;
    /* Zeroing leaves all counters and flags cleared and supply NULL, so the slot runs on its own
       power until a caller sets supply. */
    memset(&slot, 0, sizeof slot);
    slot.bytes = bytes;
    slot.capacity = capacity;
    memset(slot.bytes, 0xFF, capacity);
    /* Skipping the copy for an empty image lets callers pass a NULL image, as area_holding does. */
    if (image_length > 0) {
        memcpy(slot.bytes, image, image_length);
    }
    slot.fail_read_at = NEVER;
    slot.fail_write_at = NEVER;
    slot.fail_erase_at = NEVER;
    slot.cut_at = NEVER;
    return slot;
}

void ram_slot_free(ram_slot *slot)
{
    free(slot->bytes);
    free(slot->unit_erases);
    slot->bytes = NULL;
    slot->unit_erases = NULL;
}

ram_package ram_package_of(const uint8_t *bytes, uint32_t length)
{
    ram_package package;
    package.bytes = bytes;
    package.length = length;
    package.reads = 0;
    package.fail_read_at = NEVER;
    package.change_from = NEVER;
    package.changed_offset = 0;
    package.out_of_range = false;
    package.empty_read = false;
    return package;
}

brenvik_context context_on(ram_package *package, ram_slot *slot, uint32_t slot_image_length,
                           uint32_t buffer_size, bool erase)
{
    return context_with_buffer(package, slot, slot_image_length, checked_malloc(buffer_size), buffer_size,
                               erase);
}

brenvik_context context_with_buffer(ram_package *package, ram_slot *slot, uint32_t slot_image_length,
                                    uint8_t *buffer, uint32_t buffer_size, bool erase)
{
    brenvik_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.read_package = read_package;
    ctx.package_user = package;
    ctx.package_length = package->length;
    ctx.slot.read = ram_slot_read;
    ctx.slot.write = ram_slot_write;
    /* The slot gets an erase callback when asked for, or whenever it has an erase unit, even with
       erase false. */
    ctx.slot.erase = erase || slot->erase_unit != 0 ? ram_slot_erase : NULL;
    ctx.slot.user = slot;
    ctx.slot.capacity = slot->capacity;
    ctx.slot_image_length = slot_image_length;
    ctx.erase_unit = slot->erase_unit;
    ctx.buffer = buffer;
    ctx.buffer_size = buffer_size;
    return ctx;
}

void context_free(brenvik_context *ctx)
{
    free(ctx->buffer);
    ctx->buffer = NULL;
}

static ram_slot area_holding(const uint8_t *image, size_t length, uint32_t capacity, uint32_t unit, bool nor)
{
    ram_slot area = ram_slot_holding(image, (uint32_t)length, capacity);
    area.nor = nor;
    /* A non-NOR area keeps erase unit 0, so it has no erase callback and accepts any write. */
    area.erase_unit = nor ? unit : 0u;
    return area;
}

void ram_device_set_up(ram_device *dev, const uint8_t *package, size_t package_length,
                       const uint8_t *slot_image, size_t slot_length, uint32_t slot_image_length,
                       uint32_t capacity, uint32_t unit, bool nor, uint32_t buffer_size)
{
    dev->package = ram_package_of(package, (uint32_t)package_length);
    dev->slot = area_holding(slot_image, slot_length, capacity, unit, nor);
    dev->target = area_holding(NULL, 0, capacity, unit, nor);
    /* The scratch area is one erase unit long. */
    dev->scratch = area_holding(NULL, 0, unit, unit, nor);
    /* Sharing the slot's supply puts the writes and erases of all three areas on one event count,
       so a cut_at set on dev->slot can fall within a write to the target or scratch area. */
    dev->target.supply = &dev->slot;
    dev->scratch.supply = &dev->slot;
    /* Passing false leaves the slot's erase callback only for NOR set-ups, which have an erase
       unit. */
    dev->ctx = context_on(&dev->package, &dev->slot, slot_image_length, buffer_size, false);
    dev->ctx.target = ram_area(&dev->target);
    dev->ctx.scratch = ram_area(&dev->scratch);
}

void ram_device_tear_down(ram_device *dev)
{
    /* Frees the buffer that context_on allocated, before the three areas' bytes and erase tables. */
    context_free(&dev->ctx);
    ram_slot_free(&dev->slot);
    ram_slot_free(&dev->target);
    ram_slot_free(&dev->scratch);
}
