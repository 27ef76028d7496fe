"""The console texts the end-to-end tests wait for, as the program prints them."""

# A pattern: the build date varies.
TOP_MENU = ("\nCharger Software\ncompiled: [A-Z][a-z]{2} [ \\d]\\d \\d{4}\n\n"
            "1\\.  Low-level battery commands\n2\\.  Low-level charger commands\n"
            "3\\.  Automated charging\nQ\\.  Quit\n\\?\\.  This menu\n")
BATTERY_MENU = ("\nBattery Menu\n\n1.  Set Address\n2.  Set State\n3.  Set Energy Level\n"
                "4.  Set Streaming Mode\n5.  Set Master Mode\n6.  Crash Battery uController\n"
                "7.  Set all batteries to Off State\n8.  Get battery version\n"
                "9.  Enable all batts and disable watchdogs\n0.  Set watchdog state\n"
                "B.  Manually enter batts-online\nI.  Print All Batt Info\nT.  Top Menu\n"
                "?.  This Menu\n")
CHARGER_MENU = ("\nCharger Menu\n\n1.  Initialize\n2.  Reset\n3.  Trigger\n4.  Enable Output\n"
                "5.  Disable Output\n6.  Set OVP\n7.  Set VMax Limit\n8.  Set Voltage\n"
                "9.  Set IMax Limit\n0.  Set Current\nI.  Print All Charger Info\n"
                "T.  Top Menu\n?.  This Menu\n")
AUTO_MENU = ("\nAutomated Charging Menu\n\n1.  Set Vtrip for charging\n2.  Set 3 Currents\n"
             "3.  Set Batts to Charge or Balance\n4.  Charge\n5.  Stop Charge\n"
             "6.  Set Vmin for Balancing/Discharging\n7.  Balance Packs\n"
             "8.  Stop Balance/Discharge - Set Idle State\n"
             "9.  Discharge Pack (enable all batts)\n0.  Set Hotel Voltage/Current\n"
             "D.  Enable (Discharge) all batts and disable watchdogs\n"
             "I.  Print Charging Info\nT.  Top Menu\n?.  This Menu\n")
USAGE = ("usage: charger [-cdev charger_dev_name] [-bdev batt_dev_name] [-debug debug_level]\n"
         "eg.    charger -cdev tcp:localhost:3002 -bdev /dev/ser10 -debug 2\n")
