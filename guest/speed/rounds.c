unsigned int speed_rounds = 25000;
