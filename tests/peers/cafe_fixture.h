#pragma once

#include <string>

#include "util/json.h"

namespace velquon::peers {

// The backend account of the fixture cafe.
struct LoginAccount {
    std::string username;
    std::string password;
    std::string token;
    // `userinfo` of the login answer: token, id, username, nickname, mobile, avatar.
    util::Json user;
};

// What the fake backend serves: one cafe with air-conditioning rooms, machines, light rooms with
// their switches, settings and support contacts, in the backend's own layouts.
struct CafeFixture {
    util::Json devices;          // `data` of `devices`: entity objects, units and switches
    util::Json config;           // `data` of `config`
    util::Json lightSettings;    // `data` of `light_settings`
    util::Json lightRooms;       // `data` of `light_rooms`
    util::Json supportContacts;  // `data` of the contacts answer
    LoginAccount account;
};

// Rooms 101 and 102 (one unit each), 201 (two units) and 301; light rooms L1 (one switch), L2 (two)
// and L3 (three, the right one's wall panel disabled through col3).
CafeFixture DefaultCafe();

// A cafe of `rooms` rooms numbered 1001 on, each with one unit "climate.load_<roomNo>" and
// `machines` machines numbered from 1 across the cafe; no light rooms, and nothing switches on or
// off by itself (no automatic-on delay, no idle shutdown, no patrols, no rollback).
CafeFixture LoadCafe(int rooms, int machines);
// The room number of the i-th room (0-based) of LoadCafe and its unit's entity id.
std::string LoadRoomNo(int index);
std::string LoadEntityId(int index);

// A devices entity object for a unit.
util::Json ClimateEntity(const std::string& entityId, const std::string& name, const std::string& state,
                         double temperature, const std::string& fanMode);
// Sets a light room's `lights` ({main, ambient, door}, as a real backend reports them) from the states
// of its switches: the first lights the room, the last of two or more its door sign, those between
// its ambience.
void SetLightFigures(util::Json& lightRoom);

// A devices entity object for a light switch.
util::Json SwitchEntity(const std::string& entityId, const std::string& name, const std::string& state);

}  // namespace velquon::peers
