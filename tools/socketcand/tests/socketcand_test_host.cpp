// Serves buses 1 and 2 with the socketcand server, for the python-can client tests.
// Prints "port N", then takes one command a line on standard input:
//   burst BUS COUNT GAP_US   COUNT frames as the host, alternately 29- and 11-bit,
//                            the first data byte counting; prints "sent COUNT IN_US"
//   record BUS               the bus's frames so far, "SENDER ID#DATA" a line, then "end"
//   counters                 the server counters, "name=value ..."
//   quit
// Options: --queue N, --drop-limit N (the client queue and the slow-client limit).
#include "socketcand/SocketcandServer.h"
#include "zysensors/CanDumpLog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    SocketCand::ServerOptions options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--queue") == 0)
            options.clientQueueFrames = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--drop-limit") == 0)
            options.session.dropLimit = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::map<int, std::shared_ptr<Sensors::CanBus>> buses{{1, Sensors::CanBus::create(1)},
                                                          {2, Sensors::CanBus::create(2)}};
    for (auto& entry : buses)
        entry.second->setRecordCapacity(1000000);

    SocketCand::SocketcandServer server(
        [&buses](int cuaId) {
            const auto found = buses.find(cuaId);
            return found == buses.end() ? nullptr : found->second;
        },
        options);
    std::string error;
    if (!server.start(error))
    {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "port " << server.port() << std::endl;

    for (std::string line; std::getline(std::cin, line);)
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "burst")
        {
            int bus = 0;
            unsigned count = 0, gapUs = 0;
            words >> bus >> count >> gapUs;
            const auto start = std::chrono::steady_clock::now();
            for (unsigned i = 0; i < count; ++i)
            {
                _TGENERIC_CAN_FRAME frame;
                frame.extendedId = i % 2 == 0;
                frame.identifier = frame.extendedId ? 0x1F10005Bu : 0x185u;
                frame.dataLength = static_cast<std::uint16_t>(i % 9);
                for (unsigned b = 0; b < frame.dataLength; ++b)
                    frame.data[b] = static_cast<std::uint8_t>(i >> (8 * (b % 4)));
                buses.at(bus)->send(frame);
                if (gapUs > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  start).count();
            std::cout << "sent " << count << " " << us << std::endl;
        }
        else if (command == "record")
        {
            int bus = 0;
            words >> bus;
            for (const Sensors::CanBusFrame& f : buses.at(bus)->getRecord())
                std::cout << f.sender << " " << Sensors::CanDumpLog::formatLine(0, bus, f.frame).substr(16) << "\n";
            std::cout << "end" << std::endl;
        }
        else if (command == "counters")
        {
            const SocketCand::ServerCounters c = server.counters();
            std::cout << "connections=" << c.connections << " framesToClients=" << c.framesToClients
                      << " framesFromClients=" << c.framesFromClients << " droppedFrames=" << c.droppedFrames
                      << " slowClientsClosed=" << c.slowClientsClosed << " malformedLines=" << c.malformedLines
                      << " refusedFrames=" << c.refusedFrames << " openClients=" << c.openClients << std::endl;
        }
        else if (command == "quit")
        {
            break;
        }
    }
    server.stop();
    return 0;
}
