import '../styles/globals.css';
import '../styles/IslandApp.css';
import { IslandApp } from '../island/IslandApp';
import { pickView } from '../lib/pick-view';
import { ChatApp } from './chat-app';
import { startPage } from './start';

// No window of the program shows this page, so it follows no host sign-out of its own.
startPage(pickView() === 'island' ? IslandApp : ChatApp, { signOutListener: false });
