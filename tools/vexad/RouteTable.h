#pragma once

namespace httplib {
class Server;
}

namespace vexad {

class DeviceHub;
class EventHub;

// The API's routes, one file per resource; ApiServer adds them all.

// GET /api/v1/devices, GET /api/v1/devices/{serial}
void addDeviceRoutes(httplib::Server& server, DeviceHub& devices);
// GET and PATCH /api/v1/devices/{serial}/params
void addParameterRoutes(httplib::Server& server, DeviceHub& devices);
// GET and PUT /api/v1/devices/{serial}/profile
void addProfileRoutes(httplib::Server& server, DeviceHub& devices);
// POST /api/v1/devices/{serial}/firmware
void addFirmwareRoutes(httplib::Server& server, DeviceHub& devices);
// GET /api/v1/catalogue, GET /api/v1/catalogue/{model}/{version}
void addCatalogueRoutes(httplib::Server& server);
// GET /api/v1/events
void addEventRoutes(httplib::Server& server, EventHub& events);
// Everything else: the built-in web interface. Added last, it takes every path.
void addPageRoutes(httplib::Server& server);

} // namespace vexad
