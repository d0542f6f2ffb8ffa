import '../styles/globals.css';
import { IslandApp } from '../island/IslandApp';
import { startPage } from './start';

startPage(IslandApp);
