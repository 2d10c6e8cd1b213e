demo signature of demo-driver.bin
